// Shared fixtures: a scratch directory that a run works in, a run over it with an in-memory
// screen and a fixed clock, a file system to fail calls of, and small file and screen helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_builder.hpp"
#include "prim/channels.hpp"
#include "prim/clock.hpp"
#include "prim/console.hpp"
#include "prim/files.hpp"
#include "prim/forwarding_file_system.hpp"
#include "run/run.hpp"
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
  // Whether the directory holds this name spelled just so: where names are found in any letter
  // case (Windows), MAIL.DAT does not count as mail.dat.
  bool has_spelled(std::string_view name) const;
  // Gives a file another spelling of its name, letter case alone if need be: written anew under
  // the new name and the old one removed, since a rename that changes only the letter case
  // leaves the name as it was under Wine.
  void respell(std::string_view from, std::string_view to) const;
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
  NativeFileSystem native;
  FileSystem& fs;
  Channels files;
  ScreenConsole screen;
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, screen, clock};

  // One whole run with this command tail; returns its exit status.
  int run(std::string_view tail = "");
  int run(const RunOptions& options);
};

// Runs the built twinex program in dir with stdout and stderr captured (not a terminal).
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult run_program(const std::filesystem::path& dir, const std::string& args = "");
// The same for another built program, run in dir with its output captured the same way.
ProgramResult run_binary(const std::string& binary, const std::filesystem::path& dir,
                         const std::string& args);

std::string bytes_of(std::initializer_list<int> values);

// The operating system's own file system, for a test's file system to pass its calls on to.
NativeFileSystem& real_file_system();

// A ForwardingFileSystem over the real file system: a test's file system derives from it and
// overrides only the calls it fails or watches, reaching the real one through target().
class OverRealFileSystem : public ForwardingFileSystem {
 public:
  OverRealFileSystem() : ForwardingFileSystem(real_file_system()) {}
};

// Sets an environment variable for the life of the object (unsets it when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The error number the call raises (RunError::number()), or 0 when it returns.
int raised(const std::function<void()>& call);

// A path joined with slashes as the system writes it: with backslashes on Windows.
inline std::string shown_path(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// text filled with spaces to a whole screen row of 80 cells.
std::string padded(const std::string& text);

// The rows of the screen that show anything, top to bottom, without their trailing blanks, each
// ended by "\n": what a failed check tells of the screen.
std::string screen_text(const ScreenConsole& screen);

// The name after "SRV>:Couldn't find " on the screen, if that line is there.
std::optional<std::string> couldnt_find_name(const ScreenConsole& screen);

// Row 12 as the run trap leaves it: "Execution Error # N  MESSAGE", 11 columns in, filled to 80.
std::string error_row(int number, const std::string& message);
// The entry the run trap appends to ERROR.LOG for error number N, last_file named.
std::string log_entry(int number, const std::string& last_file);

// A history line: the number right-aligned in five characters, the key, CR LF.
std::string history_line(const std::string& number, const std::string& key);
std::string history_line(long number, const std::string& key);

// Checks that row 24 starts with the status line a good run ends with, up to its count of files.
void expect_end_count(const Machine& m, long count);

// A directory as the tests compare it: every entry below it, at any depth, by its path relative
// to it ("BBS/MAIL.DAT"). A regular file stands for its bytes; a directory is an entry of its own,
// kDirectory, so that a directory standing where a file should be shows; a missing file is a name
// that is not there.
using Files = std::map<std::string, std::string>;
inline const std::string kDirectory = "<dir>";
// Every file but the lock file (TWINEX.LCK), which runs leave empty.
Files snapshot(const std::filesystem::path& dir);
// The snapshot with the date and time of each block of TWINEX.OUT masked, for runs of the built
// program, which read the wall clock, to be compared with runs made at another time.
Files report_times_masked(Files files);
// Empties dir and makes it hold files: their bytes, and the directories their entries and paths
// name.
void restore_directory(const std::filesystem::path& dir, const Files& files);
std::optional<std::string> file_in(const Files& files, const std::string& name);
// The snapshot without these entries: what must be as it was beside the files a run may change.
Files without(Files files, std::initializer_list<std::string> names);
// The names whose entries differ between two snapshots, there in one and not in the other or
// there in both with other bytes: a short message where two large snapshots part.
std::vector<std::string> names_differing(const Files& a, const Files& b);
// The history files among files.
Files history_of(const Files& files);
inline const std::vector<std::string> kHistoryNames = {"TWINEX.D1", "TWINEX.D2", "TWINEX.D3",
                                                       "TWINEX.D4", "TWINEX.D5"};

// The first three lines of the report for the operator N0CALL.
inline const std::string kReportHeader =
    "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n";
// The duplicate blocks of a report: nullopt unless it is the header and whole blocks only.
std::optional<std::vector<std::string>> report_blocks(const std::string& report);

// History lines up to exactly size bytes, the last of them stretched to fit, then tail_lines.
std::string filler_history(std::size_t size, const std::string& tail_lines);

}  // namespace twinex::testing
