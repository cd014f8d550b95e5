// The command line: every word is checked before any file is touched. A run takes hold switches
// (a slash and one or more of the letters H and V, in either case) and a few options, written as
// getopt users write them: short options bundled (-nq), a short option's value attached or as
// the next word (-CDIR, -C DIR), a long option's value after '=' or as the next word
// (--wait=5, --wait 5), and "--" ending the options. Anything else is refused with a usage line,
// and so is an option that the request asked for does not use (--check -n).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prim/exit_status.hpp"
#include "prim/text.hpp"

namespace twinex {

// kInit sets a host up for its first scheduled run; kExplain tells why a run would or would not
// report and hold one message.
enum class Request { kRun, kCheck, kInit, kExplain, kHelp, kVersion, kUsageError };

struct CommandLine {
  Request request = Request::kRun;
  Text command_tail;  // the hold switches, joined by spaces, upper-cased: the run mode's source
  bool dry_run = false;
  bool quiet = false;
  bool keep_report = false;
  std::optional<std::string> directory;  // -C DIR
  std::optional<int64_t> wait_seconds;   // --wait SECONDS; none: wait as long as it takes
  long message = 0;                      // --explain MSG: the message number, 0 to 65535
  std::string complaint;                 // for a usage error: what is wrong, naming the word
};

// Help wins over everything else once every word is known; then the version; then --check,
// --init and --explain, which take none of a run's switches but -n (--init), --wait (--init), a
// hold switch (--check, --explain) and -C.
CommandLine parse_command_line(std::span<const std::string_view> words);

// The words joined by single spaces, leading spaces removed, a-z turned to A-Z.
Text command_tail(std::span<const std::string_view> words);

// The longest wait --wait takes: a day. A longer one is a mistake, not a plan.
inline constexpr int64_t kLongestWaitSeconds = 86400;

inline constexpr std::string_view kUsageLine =
    "Usage: twinex [-n] [-q] [--keep-report] [--wait SECONDS] [-C DIR] [/H | /V]\n"
    "       twinex --init [-n] [--wait SECONDS] [-C DIR]\n"
    "       twinex --check [-C DIR] [/H | /V] | --help | --version\n"
    "       twinex --explain MSG [-C DIR] [/H | /V]\n";

class Console;
// Tells a refused command line on standard error, "twinex: " and the complaint, then the usage
// line; returns its exit status.
int tell_usage_error(Console& out, const std::string& complaint);

}  // namespace twinex
