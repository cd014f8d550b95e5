// twinex: reports (and with /H or /V holds) suspected duplicate bulletins of the host whose
// files are in the current directory.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fail/trap.hpp"
#include "prim/cmdline.hpp"
#include "prim/console.hpp"
#include "prim/draft.hpp"
#include "prim/exit_status.hpp"
#include "prim/files.hpp"
#include "prim/memory.hpp"
#include "prim/signals.hpp"
#include "run/acting_user.hpp"
#include "run/check.hpp"
#include "run/explain.hpp"
#include "run/host_directory.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"

namespace {

constexpr std::string_view kHelp =
    "\n"
    "Checks the bulletins added to the host's message index since the last run for\n"
    "duplicates and reports them in TWINEX.OUT. Run it in the host's directory.\n"
    "\n"
    "  /H             also hold each reported duplicate by raising its status byte A\n"
    "  /V             also hold each reported duplicate by setting its status byte B\n"
    "                 (any slash with H and V letters, in either case: /h, /HV; a V wins)\n"
    "  -n, --dry-run  do the whole run but change no file: the blocks it would report\n"
    "                 go to standard output, with the stored history line of each hit\n"
    "  --init         set up a host that already holds messages for its first run:\n"
    "                 record the keys of the newest bulletins the history keeps and the\n"
    "                 checkpoint, report and hold nothing (with -n: only say so)\n"
    "  --check        show the configuration a run would find, and whether it can start\n"
    "                 as this user (with /H or /V: whether it can hold)\n"
    "  --explain MSG  tell why a run (with /H or /V: a holding one) would or would\n"
    "                 not report and hold message MSG as the index has it now: its\n"
    "                 record, whether a run examines it, its key, the history lines\n"
    "                 it hits, the list entries its subject matches, the verdict;\n"
    "                 it changes no file\n"
    "  -C DIR         work in the host directory DIR instead of the current one\n"
    "  --wait SECONDS wait at most SECONDS for another run in the directory to end\n"
    "                 (0: do not wait; without it, as long as it takes)\n"
    "  -q, --quiet    print nothing after a good run when output is not a terminal\n"
    "  --keep-report  add this run's blocks to a TWINEX.OUT that holds blocks already\n"
    "  -h, --help, /? show this help and touch no file\n"
    "  --version      show the version\n"
    "\n"
    "Files in the current directory: PARMS.ZQ (read), the message index named by its\n"
    "MSG_FILE line (read; records rewritten with /H or /V), LAST.DUP (checkpoint),\n"
    "NOTYPE.DUP, NOTA.DUP, NOHOLD.DUP (optional lists), TWINEX.D1..TWINEX.D5 (key\n"
    "history), TWINEX.OUT (report), ERROR.LOG (failures).\n"
    "A drive letter X: in MSG_FILE stands for the directory in TWINEX_DRIVE_X; on\n"
    "Windows drive letters work natively, and TWINEX_DRIVE_X only overrides one.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read while starting (\"Couldn't find\"),\n"
    "or --init refused because the host has a checkpoint, history or journal already,\n"
    "2 a failure during the scan or out of memory (see ERROR.LOG), 3 stopped by a\n"
    "signal, 64 a word on the command line that is not one of these or a -C DIR that\n"
    "cannot be entered, 75 another run still held the directory when the wait ran\n"
    "out, or the host replaced its index during the run (nothing done; try again\n"
    "later). --explain: 0 the message is in the index, 1 it is not (or a file read\n"
    "while starting could not be read).\n";

// What the exception in flight says of itself.
std::string what_escaped() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not a standard exception";
  }
}

// Out of memory even for raising the failure leaves nothing to unwind with: the drafts go, the
// one line of the failure is told, and the run ends as a failed run does, not with a core dump.
[[noreturn]] void out_of_memory_at_last() noexcept {
  twinex::remove_open_drafts();
  std::fputs(std::current_exception() ? "twinex: stopped by an unexpected failure\n"
                                      : "twinex: Execution error # 7 Out of memory\n",
             stderr);
  std::_Exit(twinex::kExitRunFailure);
}

// The help, the version and a refused command line are answered at once; nothing else is done.
std::optional<int> answer_without_a_run(twinex::Console& screen, const twinex::CommandLine& line) {
  switch (line.request) {
    case twinex::Request::kUsageError:
      return twinex::tell_usage_error(screen, line.complaint);
    case twinex::Request::kHelp:
      screen.emit(std::string(twinex::kUsageLine) + std::string(kHelp));
      return 0;
    case twinex::Request::kVersion:
      screen.emit("twinex " + std::string(twinex::kVersion.view()) + "\n");
      return 0;
    case twinex::Request::kCheck:
    case twinex::Request::kExplain:
    case twinex::Request::kInit:
    case twinex::Request::kRun:
      break;
  }
  return std::nullopt;
}

// The request itself, in the host directory as the acting user.
int carry_out(twinex::Io& io, twinex::Console& screen, const twinex::CommandLine& line,
              const std::string& user_line, bool user_refused) {
  if (line.request == twinex::Request::kCheck) {
    return twinex::check_configuration(io, user_line, user_refused, line.command_tail);
  }
  if (line.request == twinex::Request::kExplain) {
    return twinex::explain_message(io, line.message, line.command_tail).status;
  }
  if (line.request == twinex::Request::kInit) {
    return twinex::init_twinex(io, line.dry_run, line.wait_seconds);
  }
  const int status = twinex::run_twinex(
      io, twinex::RunOptions{line.command_tail, line.dry_run, line.keep_report, line.wait_seconds});
  if (line.quiet && status == 0) screen.end_quietly();
  screen.finish();
  return status;
}

}  // namespace

int main(int argc, char** argv) try {
  std::set_terminate(out_of_memory_at_last);
  twinex::keep_memory_reserve();
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  const twinex::CommandLine line = twinex::parse_command_line(words);
  twinex::install_stop_signals();  // before the console: it may wait for the cursor report
  twinex::NativeFileSystem fs;
  const bool plain = line.request != twinex::Request::kRun || line.dry_run;
  auto screen = twinex::make_process_console(plain, line.quiet);
  if (const auto answered = answer_without_a_run(*screen, line)) return *answered;
  twinex::EnteredHost host;
  if (const auto ended = twinex::enter_host(fs, *screen, line, host)) return *ended;
  twinex::Channels files(fs);
  files.set_trust(host.trust);
  twinex::SystemClock clock;
  twinex::Io io{files, *screen, clock};
  try {
    const bool refused = host.user.choice == twinex::ActingUser::Choice::kRefused;
    return carry_out(io, *screen, line, twinex::acting_user_line(fs, host.user, host.shown),
                     refused);
  } catch (const std::bad_alloc&) {
    // --check has no trap of its own; the run's traps tell it themselves.
    screen.reset();
    twinex::make_process_console(true)->report_error(
        twinex::Text("twinex: Execution error # 7 Out of memory"));
    return twinex::kExitRunFailure;
  } catch (...) {
    // Whatever the run's traps let through still ends here, so that the console's destructor
    // gives the terminal back before the failure is told on standard error.
    const std::string what = what_escaped();
    screen.reset();
    twinex::make_process_console(true)->report_error(
        twinex::Text("twinex: stopped by an unexpected failure: " + what));
    return twinex::kExitRunFailure;
  }
} catch (const std::bad_alloc&) {
  // Before the run's console could be made, or while the failure above was told.
  std::fputs("twinex: Execution error # 7 Out of memory\n", stderr);
  return twinex::kExitRunFailure;
}
