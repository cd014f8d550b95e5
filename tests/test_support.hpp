// Shared fixtures: a scratch directory that a run works in, a run over it with an in-memory
// screen and a fixed clock, and small file helpers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host_builder.hpp"
#include "prim/channels.hpp"
#include "prim/clock.hpp"
#include "prim/console.hpp"
#include "prim/files.hpp"
#include "run/run_state.hpp"

namespace twinex::testing {

// A fresh directory, made the current directory for the life of the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const;  // throws when missing
  bool has(std::string_view name) const;
  // Builds a host from a description (see tools/host_builder.hpp) in this directory.
  void build_host(std::string_view description) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The pieces of a run over the current directory: a FileSystem (real, or one a test supplies),
// the channels on it, an in-memory 80x25 screen and a clock fixed at 03-01-1994 08:05:09.
struct Machine {
  explicit Machine(FileSystem* fs = nullptr);
  PosixFileSystem posix;
  FileSystem& fs;
  Channels files;
  ScreenConsole screen;
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, screen, clock};

  // One whole run with this command tail; returns its exit status.
  int run(std::string_view tail = "");
};

// Runs the built twinex program in dir with stdout and stderr captured (not a terminal).
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult run_program(const std::filesystem::path& dir, const std::string& args = "");

std::string bytes_of(std::initializer_list<int> values);

}  // namespace twinex::testing
