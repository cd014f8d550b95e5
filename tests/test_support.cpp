/*
 * Gives the tests a scratch directory to work in, ways to run the program in process or as a
 * child, and functions that build or take apart the text it writes. A ScratchDir has to exist
 * before an in-process run, because Machine works in whatever directory is current, while a child
 * run is told its directory. The working directory and the environment belong to the whole
 * process, so ScratchDir and ScopedEnv objects must end in reverse order of their making.
 * Directory snapshots are plain maps, and the functions that mask or drop entries work on copies,
 * so one snapshot can serve several comparisons.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "child_run.hpp"

#include "prim/error.hpp"
#include "run/run.hpp"

namespace twinex::testing {

namespace {
// A directory of a new random name under the system's temporary directory.
std::filesystem::path fresh_directory() {
  std::random_device seed;
  std::mt19937_64 draw(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = std::filesystem::temp_directory_path() /
                ("twinex-test-" + std::to_string(draw() % 1000000000000ULL));
    // False means the name is already a directory, so a clash with another test process just draws
    // again; creating and claiming the name are one step. Other failures throw.
    if (std::filesystem::create_directory(path)) {
      // Whatever the umask: a run started as root refuses a directory that others may write.
      std::filesystem::permissions(path, std::filesystem::perms(0755));
      return path;
    }
  }
  throw std::runtime_error("no fresh scratch directory");
}
}  // namespace

// previous_ must be read before the body changes the current directory, since the destructor goes
// back there.
ScratchDir::ScratchDir() : path_(fresh_directory()), previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path_);
}

// Every call takes an error_code, so a failed cleanup does not throw out of the destructor. The
// process leaves the directory first, because Windows does not remove a current directory.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  // Give back write permission a test may have taken away, so that the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Comes before the increment that descends into a subdirectory, so one stripped of its read
    // permission can still be entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(std::string_view name, std::string_view bytes) const {
  fixture::write_file(path_ / name, bytes);
}

std::string ScratchDir::read(std::string_view name) const {
  return fixture::read_file(path_ / name);
}

bool ScratchDir::has(std::string_view name) const {
  return std::filesystem::exists(path_ / name);
}

bool ScratchDir::has_spelled(std::string_view name) const {
  const std::filesystem::path path = path_ / name;
  // The name may carry a subdirectory. Without this check a missing parent would make the iterator
  // throw instead of giving false.
  if (!std::filesystem::exists(path.parent_path())) return false;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path().filename() == path.filename()) return true;
  }
  return false;
}

void ScratchDir::respell(std::string_view from, std::string_view to) const {
  // The order matters where letter case is ignored: both names are then one file, and writing
  // before removing would delete the new file with the old.
  const std::string bytes = read(from);
  std::filesystem::remove(path_ / from);
  write(to, bytes);
}

void ScratchDir::build_host(std::string_view description) const {
  fixture::write_host(path_, fixture::parse_host(description));
}

NativeFileSystem& real_file_system() {
  static NativeFileSystem real;
  return real;
}

// A custom file system is not owned and must outlive the Machine. fs is declared before files, so
// the channels get a bound reference.
Machine::Machine(FileSystem* custom) : fs(custom != nullptr ? *custom : native), files(fs) {}

int Machine::run(std::string_view tail) {
  return run_twinex(io, Text(tail));
}

int Machine::run(const RunOptions& options) {
  return run_twinex(io, options);
}

namespace {
#ifdef _WIN32
// The program's lines end in CR LF on Windows: each is checked for it and handed back ending in
// LF, as the Linux build writes them, so that one expectation serves both.
std::string lines_ended_as_on_linux(const std::string& out) {
  std::string lines;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A bare LF fails the test but does not stop the conversion: "a\r\nb\n" comes back as "a\nb\n"
    // with one failure recorded. A CR that no LF follows is kept.
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) {
      ADD_FAILURE() << "a line of output not ended by CR LF: " << out;
    }
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    lines.push_back(out[i]);
  }
  return lines;
}
#else
std::string lines_ended_as_on_linux(const std::string& out) {
  return out;
}
#endif
}  // namespace

ProgramResult run_program(const std::filesystem::path& dir, const std::string& args) {
  return run_binary(TWINEX_BINARY, dir, args);
}

ProgramResult run_binary(const std::string& binary, const std::filesystem::path& dir,
                         const std::string& args) {
#ifdef _WIN32
  // The words as cmd.exe passes them: no quotes are needed for "/?" there.
  std::string words = args;
  std::erase(words, '\'');
  ChildRun run(dir, words, nullptr, binary);
#else
  ChildRun run(dir, args, -1, binary);
#endif
  ProgramResult result;
  // A child still running after two minutes yields -1, so a test expecting a real exit status
  // fails rather than hangs here.
  result.status = run.wait(std::chrono::minutes(2)).value_or(-1);
  result.out = lines_ended_as_on_linux(run.out());
  result.err = lines_ended_as_on_linux(run.err());
  return result;
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  // Appending byte by byte keeps zeros, which would end a string built from a C literal.
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

namespace {
// Sets or, with nullptr, removes a variable of this process's environment.
void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
#else
  // Unlike on Windows, an empty value here leaves the variable set but empty; only nullptr removes
  // it.
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before the variable is set, since getenv's pointer need not stay valid afterwards. A
  // variable that was absent leaves old_ empty, and the destructor then removes it.
  if (const char* old = ::getenv(name)) old_ = old;
  set_variable(name, value);
}

ScopedEnv::~ScopedEnv() {
  set_variable(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

int raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const RunError& e) {
    // Only RunError becomes a number; an exception of another type passes through to the test.
    return e.number();
  }
  return 0;
}

std::string padded(const std::string& text) {
  // The text must be at most 80 characters: the subtraction is unsigned and would wrap.
  return text + std::string(80 - text.size(), ' ');
}

std::string screen_text(const ScreenConsole& screen) {
  std::string text;
  for (int row = 1; row <= screen.last_row(); ++row) {
    std::string shown = screen.row_text(row);
    // For a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole row is erased
    // and then skipped.
    shown.erase(shown.find_last_not_of(' ') + 1);
    if (!shown.empty()) text += shown + "\n";
  }
  return text;
}

std::optional<std::string> couldnt_find_name(const ScreenConsole& screen) {
  const std::string lead = "SRV>:Couldn't find ";
  for (int row = 1; row <= screen.last_row(); ++row) {
    const std::string text = screen.row_text(row);
    // rfind from position 0 matches only at the start of the row.
    if (text.rfind(lead, 0) == 0) {
      std::string name = text.substr(lead.size());
      name.erase(name.find_last_not_of(' ') + 1);
      return name;
    }
  }
  return std::nullopt;
}

std::string error_row(int number, const std::string& message) {
  // Error 75 with "Path/File access error" takes 11 + 18 + 2 + 2 + 22 = 55 cells, leaving 25
  // blanks to fill.
  return padded(std::string(11, ' ') + "Execution Error # " + std::to_string(number) + "  " +
                message);
}

std::string log_entry(int number, const std::string& last_file) {
  // Five lines, two of them empty. An entry with no last file lacks the fourth line and cannot be
  // built here.
  return "*** Twinex *** Execution error # " + std::to_string(number) + "\r\n\r\n\r\n" +
         "Last file opened " + last_file + "\r\n" + std::string(66, '-') + "\r\n";
}

std::string history_line(const std::string& number, const std::string& key) {
  // The number may have at most five characters; the key follows with no separator, as in "
  // 4000ALL < W1AW = OLD".
  return std::string(5 - number.size(), ' ') + number + key + "\r\n";
}

std::string history_line(long number, const std::string& key) {
  return history_line(std::to_string(number), key);
}

void expect_end_count(const Machine& m, long count) {
  // The time is the one Machine's clock is fixed at, so this suits in-process runs only.
  const std::string expected =
      "SRV>:Twinex ran at (08:05:09)  " + std::to_string(count) + " Files processed ";
  EXPECT_EQ(m.screen.row_text(24).substr(0, expected.size()), expected);
}

Files snapshot(const std::filesystem::path& dir) {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // The lock file a run makes and leaves holds nothing; lock_test.cpp looks at it itself.
    if (entry.path().filename() == "TWINEX.LCK") continue;
    // generic_string joins with forward slashes on every system, so the same keys serve Windows
    // and Linux.
    files[entry.path().lexically_relative(dir).generic_string()] =
        entry.is_directory() ? kDirectory : fixture::read_file(entry.path());
  }
  return files;
}

Files report_times_masked(Files files) {
  const auto report = files.find("TWINEX.OUT");
  if (report == files.end()) return files;
  std::string& bytes = report->second;
  const std::string lead = " found by Twinex on ";
  constexpr std::size_t kStampLength = 23;  // mm-dd-yyyy at hh:mm:ss
  // The search resumes at the mask, which does not contain the lead, so each stamp is replaced
  // once. Masking changes the length, so both sides of a comparison need it.
  for (std::size_t at = bytes.find(lead); at != std::string::npos; at = bytes.find(lead, at)) {
    at += lead.size();
    bytes.replace(at, std::min(kStampLength, bytes.size() - at), "DATE at TIME");
  }
  return files;
}

void restore_directory(const std::filesystem::path& dir, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
  for (const auto& [name, content] : files) {
    // A file whose bytes equal kDirectory would be restored as a directory. The map's order puts a
    // directory before the entries below it.
    if (content == kDirectory) {
      std::filesystem::create_directories(dir / name);
    } else {
      fixture::write_file(dir / name, content);
    }
  }
}

std::optional<std::string> file_in(const Files& files, const std::string& name) {
  const auto it = files.find(name);
  // Keeps a missing file (nullopt) apart from an empty one.
  if (it == files.end()) return std::nullopt;
  return it->second;
}

Files without(Files files, std::initializer_list<std::string> names) {
  // Drops only the entry of that exact name; entries below a directory so named stay.
  for (const std::string& name : names) files.erase(name);
  return files;
}

std::vector<std::string> names_differing(const Files& a, const Files& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    // A name missing from b gives nullopt, which differs even from an empty file. The second loop
    // adds only names that a lacks, so none is listed twice.
    if (file_in(b, name) != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (a.count(name) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Files history_of(const Files& files) {
  Files history;
  for (const std::string& name : kHistoryNames) {
    if (const auto bytes = file_in(files, name)) history[name] = *bytes;
  }
  return history;
}

std::optional<std::vector<std::string>> report_blocks(const std::string& report) {
  // A report of the header alone gives an empty list, not nullopt; one torn block at the end
  // rejects the whole report.
  if (report.compare(0, kReportHeader.size(), kReportHeader) != 0) return std::nullopt;
  std::vector<std::string> blocks;
  std::size_t at = kReportHeader.size();
  while (at < report.size()) {
    // A block: an empty line, the head line, its other lines, and an empty line.
    if (report.compare(at, 2, "\r\n") != 0) return std::nullopt;
    const std::size_t end = report.find("\r\n\r\n", at + 2);
    if (end == std::string::npos || report.compare(at + 2, 6, "Msg. #") != 0) return std::nullopt;
    // The block keeps its leading CR LF and its closing empty line, so the header and the blocks
    // joined give the report back byte for byte.
    blocks.push_back(report.substr(at, end + 4 - at));
    at = end + 4;
  }
  return blocks;
}

std::string filler_history(std::size_t size, const std::string& tail_lines) {
  std::string bytes;
  // Stops once at most 80 bytes remain for the last line. With size 200 and no tail, four lines of
  // 33 bytes make 132, leaving 68. The counter gives each line a key of its own.
  for (int i = 0; bytes.size() + 80 + tail_lines.size() < size; ++i) {
    bytes += history_line(70, "ALL < FILL = FILLER LINE " + std::to_string(i));
  }
  const std::size_t rest = size - bytes.size() - tail_lines.size();
  // The fixed text and CR LF take 20 bytes, so 68 left means 48 X's. The size asked for must
  // therefore be at least 20 more than tail_lines.
  bytes += "   71ALL < FILL = " + std::string(rest - 20, 'X') + "\r\n";
  return bytes + tail_lines;
}

}  // namespace twinex::testing
