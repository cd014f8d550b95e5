// twinex-mkhost [--force] DESCRIPTION DIRECTORY: builds a host directory from its text
// description. It will not write over a host that is already there (an old LAST.DUP or history
// would silently change the next run), unless --force, which removes the old host's files first.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "host_builder.hpp"

namespace {

namespace fixture = twinex::fixture;

constexpr int kDone = 0;
constexpr int kFailed = 1;    // a file could not be read or written, or the directory is taken
constexpr int kBadInput = 2;  // a bad command line or description

constexpr const char* kUsage =
    "usage: twinex-mkhost [--force] DESCRIPTION DIRECTORY\n"
    "       twinex-mkhost --help\n";

struct Command {
  bool force = false;
  std::vector<std::string> operands;
};

// The description format is a string_view, which need not end in a null byte, so it is printed
// with %.*s and an explicit length; printf takes that length as an int, hence the cast.
void show_help() {
  std::printf(
      "%s\n"
      "Builds a host directory (PARMS.ZQ, the message index and the files the description\n"
      "names) from the text description DESCRIPTION, for trying Twinex out.\n"
      "\n"
      "  --force   DIRECTORY may already hold a host's files: remove them first\n"
      "  --help    show this text\n"
      "\n"
      "Without --force, a DIRECTORY that holds any of PARMS.ZQ, the index, LAST.DUP, the list\n"
      "files, TWINEX.D1 to TWINEX.D5, TWINEX.OUT, TWINEX.JNL, ERROR.LOG or the drafts (in any\n"
      "letter case) is left alone. Other files in it are never touched.\n"
      "\n"
      "The description:\n%.*s\n"
      "Exit status: 0 built, 1 a file could not be read or written or DIRECTORY holds a host,\n"
      "2 a bad command line or description.\n",
      kUsage, static_cast<int>(fixture::description_format().size()),
      fixture::description_format().data());
}

int usage_error(const char* problem) {
  std::fprintf(stderr, "twinex-mkhost: %s\n%s", problem, kUsage);
  return kBadInput;
}

// Joins bare file names with ", ", as in "LAST.DUP, PARMS.ZQ"; the directory is left out because
// the caller's message already gives it.
std::string listed(const std::vector<std::filesystem::path>& files) {
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + file.filename().string();
  return names;
}

// One line on success, so that whoever built a host by hand sees where it is and what it holds.
void say_built(const std::filesystem::path& dir, const fixture::HostDescription& host,
               std::size_t removed) {
  const std::size_t messages = host.messages.size();
  std::printf("twinex-mkhost: built a host in %s: %zu message%s in %s, operator %s",
              dir.string().c_str(), messages, messages == 1 ? "" : "s", host.index.c_str(),
              host.sign.c_str());
  if (removed > 0) std::printf(" (%zu old file%s removed first)", removed, removed == 1 ? "" : "s");
  std::printf("\n");
}

int build(const Command& command) {
  const std::string& description_file = command.operands[0];
  const std::filesystem::path dir = command.operands[1];
  fixture::HostDescription host;
  try {
    host = fixture::parse_host(fixture::read_file(description_file));
  } catch (const fixture::DescriptionError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", description_file.c_str(), e.line(), e.problem().c_str());
    return kBadInput;
  }
  const auto old_files = fixture::host_files_in(dir, host);
  if (!old_files.empty() && !command.force) {
    std::fprintf(stderr,
                 "twinex-mkhost: %s already holds a host's files (%s); --force removes them "
                 "first\n",
                 dir.string().c_str(), listed(old_files).c_str());
    return kFailed;
  }
  for (const auto& file : old_files) std::filesystem::remove(file);
  fixture::write_host(dir, host);
  say_built(dir, host, old_files.size());
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!options_end && std::strcmp(word, "--help") == 0) {
      show_help();
      return kDone;
    }
    if (!options_end && std::strcmp(word, "--force") == 0) {
      command.force = true;
    } else if (!options_end && std::strcmp(word, "--") == 0) {
      // From here on every word is an operand: "-- --force out" gives the operands "--force" and
      // "out".
      options_end = true;
    } else if (!options_end && word[0] == '-' && word[1] != '\0') {
      return usage_error(("unknown option " + std::string(word)).c_str());
    } else {
      // A lone "-" and an empty word also land here.
      command.operands.emplace_back(word);
    }
  }
  // Counted after the loop, so --force may stand before, between or after the operands.
  if (command.operands.size() != 2) return usage_error("needs a DESCRIPTION and a DIRECTORY");
  try {
    return build(command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinex-mkhost: %s\n", e.what());
    return kFailed;
  }
}
