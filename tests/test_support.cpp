#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "run/run.hpp"

namespace twinex::testing {

ScratchDir::ScratchDir() : previous_(std::filesystem::current_path()) {
  std::string templ = (std::filesystem::temp_directory_path() / "twinex-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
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

std::string ScratchDir::read(std::string_view name) const { return fixture::read_file(path_ / name); }

bool ScratchDir::has(std::string_view name) const { return std::filesystem::exists(path_ / name); }

void ScratchDir::build_host(std::string_view description) const {
  fixture::write_host(path_, fixture::parse_host(description));
}

Machine::Machine(FileSystem* custom) : fs(custom != nullptr ? *custom : posix), files(fs) {}

int Machine::run(std::string_view tail) { return run_twinex(io, Text(tail)); }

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

std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace twinex::testing
