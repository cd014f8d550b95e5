// The run trap: from the opening of the message index to the normal end, every failure is shown
// on a cleared screen, appended to ERROR.LOG, and ends the run.
#pragma once

#include <string>

#include "prim/exit_status.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;

// What the traps tell of the run they end, and where they give the operator's cursor back.
struct TrappedRun {
  bool dry_run = false;     // no ERROR.LOG entry; nothing was changed
  bool setting_up = false;  // twinex --init: no checkpoint or history of a run to lose
  int saved_row = 1;
  int saved_column = 1;
};
// What a stopped run did before the stop.
struct DoneBeforeStop {
  long held = 0;
  long blocks_written = 0;
  bool blocks_in_place = false;  // the run's blocks were moved into TWINEX.OUT
};

// The message for an error number, empty for a number outside the table.
Text error_message(int number);
// The ERROR.LOG entry: five lines (the fourth only when the last-file name is not empty).
Text error_log_entry(int number, const Text& last_file);
// Shows the failure, logs it, restores the cursor. Returns the exit status. The files are closed;
// what the run leaves of its report is the run's to settle after it.
// detail: what the operating system reported, told on standard error.
int trap_run_failure(const TrappedRun& run, Io& io, int number, const std::string& detail = {});
// Out of memory where the run has no state to trap it with: the one line of a failed run, and
// its ERROR.LOG entry where one can be written; raises nothing.
void tell_out_of_memory(Io& io) noexcept;
// The same line for a failure while starting.
void tell_system_detail(Io& io, const std::string& detail);
// That line: "twinex: ", the last-file name unless the detail names that file itself, the detail.
Text failure_line(const Text& last_file, const std::string& detail);
// "SRV>:Twinex stopped by signal 15, nothing recorded" (on Windows by the console event's name).
Text stop_line(int signal_number);
// A stop by signal: no checkpoint, no history; the status row says what was not done. Returns
// the exit status.
int trap_stop_signal(const TrappedRun& run, Io& io, int signal_number);
// Then, once the report is settled, a line says what was done: the records held so far and
// whether the run's blocks are in TWINEX.OUT.
void tell_done_before_stop(const TrappedRun& run, Io& io, const DoneBeforeStop& done);
}  // namespace twinex
