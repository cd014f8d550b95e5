// The run trap: from the opening of the message index to the normal end, every failure is shown
// on a cleared screen, appended to ERROR.LOG, and ends the run.
#pragma once

#include <string>

#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

inline constexpr int kExitOk = 0;
inline constexpr int kExitConfiguration = 1;
inline constexpr int kExitRunFailure = 2;
inline constexpr int kExitStopped = 3;
// Nothing recorded for a reason that passes: running again later does the work.
inline constexpr int kExitTryAgain = 75;

// The message for an error number, empty for a number outside the table.
Text error_message(int number);
// The ERROR.LOG entry: five lines (the fourth only when the last-file name is not empty).
Text error_log_entry(int number, const Text& last_file);
void install_run_trap(RunState& st);
// Shows the failure, logs it, restores the cursor. Returns the exit status.
// detail: what the operating system reported, told on standard error.
int trap_run_failure(RunState& st, Io& io, int number, const std::string& detail = {});
// The same line for a failure while starting.
void tell_system_detail(const RunState& st, Io& io, const std::string& detail);
// A stop by signal: no checkpoint, no history; the screen says so. Returns the exit status.
int trap_stop_signal(RunState& st, Io& io, int signal_number);
}  // namespace twinex
