#include "prim/cmdline.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace twinex {

namespace {
// "/H", "/v", "/HV": the way a host's batch file writes the hold switch.
bool is_hold_switch(std::string_view word) {
  return word.size() >= 2 && word[0] == '/' &&
         std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return c == 'H' || c == 'h' || c == 'V' || c == 'v'; });
}

bool is_help(std::string_view word) {
  return word == "-h" || word == "--help" || word == "/?";
}
}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> words) {
  CommandLine line;
  std::vector<std::string_view> switches;
  bool help = false;
  bool version = false;
  bool check = false;
  bool init = false;
  std::string_view run_only;  // the first word that only a run takes
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (run_only.empty() &&
        (is_hold_switch(w) || w == "-q" || w == "--quiet" || w == "--keep-report")) {
      run_only = w;
    }
    if (is_hold_switch(w)) {
      switches.push_back(w);
    } else if (is_help(w)) {
      help = true;
    } else if (w == "--version") {
      version = true;
    } else if (w == "--check") {
      check = true;
    } else if (w == "--init") {
      init = true;
    } else if (w == "-n" || w == "--dry-run") {
      line.dry_run = true;
    } else if (w == "-q" || w == "--quiet") {
      line.quiet = true;
    } else if (w == "--keep-report") {
      line.keep_report = true;
    } else if (w == "-C") {
      if (i + 1 == words.size()) {
        line.request = Request::kUsageError;
        line.complaint = "option '-C' needs a directory";
        return line;
      }
      line.directory = std::string(words[++i]);
    } else {
      line.request = Request::kUsageError;
      line.complaint = "unknown word '" + std::string(w) + "'";
      return line;
    }
  }
  line.command_tail = command_tail(switches);
  if (help) {
    line.request = Request::kHelp;
  } else if (version) {
    line.request = Request::kVersion;
  } else if (init) {
    line.request = Request::kInit;
    // The set-up reports and holds nothing, and prints its one line: a run's switches would
    // mean nothing to it, and --check with it asks two things at once.
    const std::string_view refused = check ? std::string_view("--check") : run_only;
    if (!refused.empty()) {
      line.request = Request::kUsageError;
      line.complaint = "option '--init' does not take '" + std::string(refused) + "'";
    }
  } else if (check) {
    line.request = Request::kCheck;
  }
  return line;
}

Text command_tail(std::span<const std::string_view> words) {
  std::string tail;
  for (const std::string_view w : words) {
    if (!tail.empty()) tail.push_back(' ');
    tail.append(w);
  }
  if (tail.size() > kMaxTextLength) tail.resize(kMaxTextLength);
  return upper(trim_left(Text(tail)));
}

}  // namespace twinex
