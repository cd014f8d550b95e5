// The command line: every word is checked before any file is touched. A run takes hold switches
// (a slash and one or more of the letters H and V, in either case) and a few options; anything
// else is refused with a usage line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prim/text.hpp"

namespace twinex {

enum class Request { kRun, kCheck, kHelp, kVersion, kUsageError };

struct CommandLine {
  Request request = Request::kRun;
  Text command_tail;  // the hold switches, joined by spaces, upper-cased: the run mode's source
  bool dry_run = false;
  bool quiet = false;
  bool keep_report = false;
  std::optional<std::string> directory;  // -C DIR
  std::string complaint;                 // for a usage error: what is wrong, naming the word
};

// Help wins over everything else once every word is known; then the version; then --check.
CommandLine parse_command_line(std::span<const std::string_view> words);

// The words joined by single spaces, leading spaces removed, a-z turned to A-Z.
Text command_tail(std::span<const std::string_view> words);

inline constexpr int kExitUsage = 64;
inline constexpr std::string_view kUsageLine =
    "Usage: twinex [-n] [-q] [--keep-report] [-C DIR] [/H | /V]\n"
    "       twinex --check [-C DIR] [/H | /V] | --help | --version\n";

}  // namespace twinex
