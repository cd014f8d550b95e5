// What both twins of ChildRun share: the two files a child run's standard output and error go to,
// and what a finished child used.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "host_builder.hpp"

namespace twinex::testing {

// Where a run's standard output and error go: a file the caller names (the null device
// included), kept when the run object goes, or by default a file beside the host directory,
// named once for each run, read while it runs, and removed when the run object goes.
class ChildOutput {
 public:
  // out_to, err_to: the files named by the caller; empty: the file beside dir.
  ChildOutput(const std::filesystem::path& dir, const std::string& out_to,
              const std::string& err_to)
      : ChildOutput(dir.string(), std::to_string(++serial()), out_to, err_to) {}
  ~ChildOutput() {
    std::error_code ec;
    if (remove_out_) std::filesystem::remove(out_path_, ec);
    if (remove_err_) std::filesystem::remove(err_path_, ec);
  }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  const std::string& out_path() const { return out_path_; }
  const std::string& err_path() const { return err_path_; }
  std::string out() const { return read_or_empty(out_path_); }
  std::string err() const { return read_or_empty(err_path_); }

 private:
  ChildOutput(const std::string& dir, const std::string& number, const std::string& out_to,
              const std::string& err_to)
      : out_path_(out_to.empty() ? dir + ".out." + number : out_to),
        err_path_(err_to.empty() ? dir + ".err." + number : err_to),
        remove_out_(out_to.empty()),
        remove_err_(err_to.empty()) {}
  static int& serial() {
    static int n = 0;
    return n;
  }
  static std::string read_or_empty(const std::string& path) {
    return std::filesystem::exists(path) ? fixture::read_file(path) : std::string();
  }

  std::string out_path_;
  std::string err_path_;
  bool remove_out_;
  bool remove_err_;
};

// A child's end as an exact wait sees it: the exit status (or 128 + the signal that killed it),
// the time from just before the child was started to just after its end was seen, the processor
// time it used in its own code and in the kernel for it, and its peak resident size.
struct ChildEnd {
  int status = -1;
  double seconds = 0;
  double user = 0;
  double system = 0;
  long peak_kib = 0;
};

}  // namespace twinex::testing
