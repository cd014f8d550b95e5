// The run: start line, configuration, report start, scan, normal end, each phase in its turn,
// with the configuration trap and then the run trap in force.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

inline const Text kNotice(" - duplicate bulletin check");

// How the operator started the run.
struct RunOptions {
  explicit RunOptions(Text tail = Text(), bool dry = false, bool keep = false,
                      std::optional<int64_t> wait = std::nullopt)
      : command_tail(std::move(tail)), dry_run(dry), keep_report(keep), wait_seconds(wait) {}
  Text command_tail;         // the hold switches: the run mode's source
  bool dry_run = false;      // read and decide everything, write nothing
  bool keep_report = false;  // add to a report that holds blocks already
  // How long to wait for another run in the directory; none: as long as it takes.
  std::optional<int64_t> wait_seconds;
};

// One whole run over the current directory; returns the exit status.
int run_twinex(Io& io, const RunOptions& options);
int run_twinex(Io& io, const Text& command_tail);
// twinex --init (see init.hpp), with the directory lock held as a run holds it.
int init_twinex(Io& io, bool dry_run, std::optional<int64_t> wait_seconds = std::nullopt);
// Does work with the trap in force catching what it raises: a failure ends through the
// configuration trap or the run trap, a stop signal through its own end. Returns the exit status.
int under_traps(RunState& st, Io& io, const std::function<int()>& work);

Text start_line(const RunState& st);
Text end_line(const RunState& st, const Text& time);
// PARMS.ZQ read into the run's state.
void take_parameters(RunState& st, Io& io);
// The checkpoint the run starts from, into the run's state: LAST.DUP's, or in a dry run the one
// an unfinished commit's journal would write.
void take_checkpoint(RunState& st, Io& io);
// The lists into the run's state: without NOTYPE.DUP a run excludes only a blank message type.
void take_lists(RunState& st, Io& io);
// The tail kept upper-cased, and the run mode it asks for: any "/" with any "H" holds by status
// byte A; any "/" with any "V" by status byte B (wins).
void take_command_tail(RunState& st, const Text& tail);
// An earlier run's unfinished commit (its journal) finished, or in a dry run kept unapplied; the
// run then keeps that run's report.
void take_earlier_commit(RunState& st, Io& io);
// The run's work committed at its normal end, and the holds made and not made counted.
void commit(RunState& st, Io& io);
// The whole configuration as a run reads it, in its order: PARMS.ZQ, an unfinished commit, the
// checkpoint, the lists and the tail. A run and --explain read it the same way.
void read_configuration(RunState& st, Io& io, const Text& command_tail);
// From here on a failure takes the run trap.
void install_run_trap(RunState& st);
void show_start(RunState& st, Io& io);
void show_end(RunState& st, Io& io);
// The configuration trap: the "Couldn't find" stop. Returns the exit status.
int stop_couldnt_find(RunState& st, Io& io, const std::string& detail = {});
// The two lines a dry run ends with: what it examined and what it would have done.
Text dry_run_summary(const RunState& st);
// The two lines of a good run, for a scheduler's log and below a terminal's screen, in the same
// words.
Text run_summary(const RunState& st);
}  // namespace twinex
