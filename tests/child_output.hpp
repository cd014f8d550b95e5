// The two files beside a host directory that a child run's standard output and error go to:
// named once for each run, read while it runs, and removed when the run object goes.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "host_builder.hpp"

namespace twinex::testing {

class ChildOutput {
 public:
  explicit ChildOutput(const std::filesystem::path& dir)
      : out_path_(dir.string() + ".out." + std::to_string(++serial())),
        err_path_(dir.string() + ".err." + std::to_string(serial())) {}
  ~ChildOutput() {
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
  }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  const std::string& out_path() const { return out_path_; }
  const std::string& err_path() const { return err_path_; }
  std::string out() const { return read_or_empty(out_path_); }
  std::string err() const { return read_or_empty(err_path_); }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  static std::string read_or_empty(const std::string& path) {
    return std::filesystem::exists(path) ? fixture::read_file(path) : std::string();
  }

  std::string out_path_;
  std::string err_path_;
};

}  // namespace twinex::testing
