#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include "child_run.hpp"
#else
#include <sys/wait.h>
#endif

#include "prim/error.hpp"
#include "run/run.hpp"

namespace twinex::testing {

namespace {
// A directory of a new random name under the system's temporary directory.
std::filesystem::path fresh_directory() {
  std::random_device seed;
  std::mt19937_64 draw(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("twinex-test-" + std::to_string(draw() % 1000000000000ULL));
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no fresh scratch directory");
}
}  // namespace

ScratchDir::ScratchDir() : path_(fresh_directory()), previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  // Give back write permission a test may have taken away, so that the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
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

void ScratchDir::respell(std::string_view from, std::string_view to) const {
  const std::string bytes = read(from);
  std::filesystem::remove(path_ / from);
  write(to, bytes);
}

void ScratchDir::build_host(std::string_view description) const {
  fixture::write_host(path_, fixture::parse_host(description));
}

Machine::Machine(FileSystem* custom) : fs(custom != nullptr ? *custom : native), files(fs) {}

int Machine::run(std::string_view tail) {
  return run_twinex(io, Text(tail));
}

#ifdef _WIN32
// The program's lines end in CR LF on Windows: each is checked for it and handed back ending in
// LF, as the Linux build writes them, so that one expectation serves both.
std::string lines_ended_as_on_linux(const std::string& out) {
  std::string lines;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) {
      ADD_FAILURE() << "a line of output not ended by CR LF: " << out;
    }
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    lines.push_back(out[i]);
  }
  return lines;
}

ProgramResult run_program(const std::filesystem::path& dir, const std::string& args) {
  // The words as cmd.exe passes them: no quotes are needed for "/?" there.
  std::string words = args;
  std::erase(words, '\'');
  ChildRun run(dir, words);
  ProgramResult result;
  result.status = run.wait(std::chrono::minutes(2)).value_or(-1);
  result.out = lines_ended_as_on_linux(run.out());
  result.err = lines_ended_as_on_linux(run.err());
  return result;
}
#else
ProgramResult run_program(const std::filesystem::path& dir, const std::string& args) {
  const std::string out_file = (dir / ".twinex-stdout").string();
  const std::string err_file = (dir / ".twinex-stderr").string();
  const std::string command = "cd '" + dir.string() + "' && '" + TWINEX_BINARY + "' " + args +
                              " </dev/null >'" + out_file + "' 2>'" + err_file + "'";
  const int rc = std::system(command.c_str());
  ProgramResult result;
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  result.out = fixture::read_file(out_file);
  result.err = fixture::read_file(err_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return result;
}
#endif

std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

int raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const RunError& e) {
    return e.number();
  }
  return 0;
}

std::string padded(const std::string& text) {
  return text + std::string(80 - text.size(), ' ');
}

std::string screen_text(const ScreenConsole& screen) {
  std::string text;
  for (int row = 1; row <= kScreenRows; ++row) text += screen.row_text(row) + "\n";
  return text;
}

std::optional<std::string> couldnt_find_name(const ScreenConsole& screen) {
  const std::string lead = "SRV>:Couldn't find ";
  for (int row = 1; row <= kScreenRows; ++row) {
    const std::string text = screen.row_text(row);
    if (text.rfind(lead, 0) == 0) {
      std::string name = text.substr(lead.size());
      name.erase(name.find_last_not_of(' ') + 1);
      return name;
    }
  }
  return std::nullopt;
}

std::string history_line(const std::string& number, const std::string& key) {
  return std::string(5 - number.size(), ' ') + number + key + "\r\n";
}

std::string history_line(long number, const std::string& key) {
  return history_line(std::to_string(number), key);
}

void expect_end_count(const Machine& m, long count) {
  const std::string expected =
      "SRV>:Twinex ran at (08:05:09)  " + std::to_string(count) + " Files processed ";
  EXPECT_EQ(m.screen.row_text(24).substr(0, expected.size()), expected);
}

}  // namespace twinex::testing
