// What every fuzz target shares: one scratch directory per process, made on first use and removed
// at exit; a file system that puts the bare names of the code under test there (the process keeps
// its own current directory, where the fuzzer reads its corpus and writes its findings);
// whole-file helpers; a failed check that aborts with its reason; and the pieces of a run (those
// files, an in-memory screen, a fixed clock).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prim/channels.hpp"
#include "prim/clock.hpp"
#include "prim/console.hpp"
#include "prim/error.hpp"
#include "prim/files.hpp"
#include "prim/forwarding_file_system.hpp"
#include "run/run_state.hpp"

namespace twinex::fuzzing {

inline void remove_scratch();

// The scratch directory, made on the first call (and never destroyed, so that it outlives the
// removal at exit).
inline const std::string& scratch() {
  static const std::string* const path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "twinex-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("twinex fuzz: mkdtemp");
      std::abort();
    }
    auto* made = new std::string(templ);
    std::atexit(remove_scratch);
    return made;
  }();
  return *path;
}

inline void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
}

// A relative path as a path inside the scratch directory.
inline std::string in_scratch(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return scratch() + "/" + path;
}

// The real file system, with the scratch directory standing in for the current directory. With
// a transfer limit, every read and write moves at most that many bytes, as a file system may.
class ScratchFileSystem final : public ForwardingFileSystem {
 public:
  explicit ScratchFileSystem(std::size_t transfer_limit = 0)
      : ForwardingFileSystem(native()), limit_(transfer_limit) {}
  int open(const std::string& path, int flags, unsigned mode) override {
    return ForwardingFileSystem::open(in_scratch(path), flags, mode);
  }
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    return ForwardingFileSystem::pread(fd, buf, limited(n), offset);
  }
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    return ForwardingFileSystem::pwrite(fd, buf, limited(n), offset);
  }
  int stat(const std::string& path, FileInfo& info) override {
    return ForwardingFileSystem::stat(in_scratch(path), info);
  }
  int lstat(const std::string& path, FileInfo& info) override {
    return ForwardingFileSystem::lstat(in_scratch(path), info);
  }
  int sync(int) override { return 0; }  // nothing here has to survive a power cut
  int sync_data(int) override { return 0; }
  int sync_directory(const std::string&) override { return 0; }
  int prefetch(int, int64_t, int64_t) override { return 0; }
  int unlink(const std::string& path) override {
    return ForwardingFileSystem::unlink(in_scratch(path));
  }
  int rename(const std::string& from, const std::string& to) override {
    return ForwardingFileSystem::rename(in_scratch(from), in_scratch(to));
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    return ForwardingFileSystem::list_directory(in_scratch(path), names);
  }
  int access(const std::string& path, int wanted) override {
    return ForwardingFileSystem::access(in_scratch(path), wanted);
  }
  int current_directory(std::string& path) override {
    path = scratch();  // the scratch stands in for the current directory
    return 0;
  }
  int open_lock(const std::string& name, bool create) override {
    return ForwardingFileSystem::open_lock(in_scratch(name), create);
  }
  int open_directory(const std::string& path) override {
    return ForwardingFileSystem::open_directory(in_scratch(path));
  }
  int read_link(const std::string& path, std::string& target) override {
    return ForwardingFileSystem::read_link(in_scratch(path), target);
  }
  int change_directory(const std::string&) override { return -EPERM; }  // the scratch stays
  int enter_directory(int) override { return -EPERM; }
  int act_as(uint32_t, uint32_t) override { return -EPERM; }  // the fuzzer stays who it is

 private:
  static NativeFileSystem& native() {
    static NativeFileSystem real;
    return real;
  }
  std::size_t limited(std::size_t n) const { return limit_ != 0 && n > limit_ ? limit_ : n; }
  std::size_t limit_;
};

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "twinex fuzz: check failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Whole files of the scratch directory, by bare name.
inline void write_file(const std::string& name, std::string_view bytes) {
  std::ofstream out(in_scratch(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  check(static_cast<bool>(out), "scratch file written");
}

inline std::optional<std::string> read_file(const std::string& name) {
  std::ifstream in(in_scratch(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void remove_file(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(in_scratch(name), ec);
}

// Every file of the scratch directory by name, with its bytes.
inline std::map<std::string, std::string> scratch_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
    const std::string name = entry.path().filename().string();
    files[name] = read_file(name).value_or("");
  }
  return files;
}

// Removes every file of the scratch directory but those named in keep.
inline void clear_scratch(std::initializer_list<std::string_view> keep = {}) {
  std::vector<std::string> gone;
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    std::error_code ec;
    std::filesystem::remove_all(in_scratch(name), ec);
  }
}

// The lines a text file reads as, worked out independently of the file layer: the input ends at
// the first Ctrl-Z; each line runs to a CR or an LF, and a LF right after that CR belongs to the
// line break; NUL bytes are dropped. A line may be longer than a text here: the reader must
// refuse it.
inline std::vector<std::string> reference_lines(std::string_view bytes) {
  const std::size_t z = bytes.find('\x1a');
  if (z != std::string_view::npos) bytes = bytes.substr(0, z);
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::string line;
    while (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n') {
      if (bytes[i] != '\0') line.push_back(bytes[i]);
      ++i;
    }
    if (i < bytes.size() && bytes[i] == '\n') {
      ++i;  // an LF alone
    } else if (i < bytes.size()) {
      ++i;  // the CR
      if (i < bytes.size() && bytes[i] == '\n') ++i;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The pieces of one run over the scratch directory.
struct Machine {
  explicit Machine(std::size_t transfer_limit = 0) : fs(transfer_limit) {}
  ScratchFileSystem fs;
  Channels files{fs};
  ScreenConsole screen;
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, screen, clock};
};

// Every channel closed again, whatever the code under test left open after a failure.
inline void close_everything(Machine& m) {
  try {
    m.files.close_all();
  } catch (const RunError&) {
    // A failed close is not what these targets look for.
  }
}

}  // namespace twinex::fuzzing
