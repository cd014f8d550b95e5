// twinex --explain MSG: why a run would or would not report and hold one message. It takes each
// step a run takes, by the run's own functions: the configuration, the walk down the index to the
// message (every bulletin before it looked up and recorded in the history's view, as the run
// would have recorded it by then), the key, the history's hits, the lists and the verdict. It
// opens every file for reading only, takes no lock, and writes nothing, not even ERROR.LOG: an
// unfinished commit's journal is taken as the files it would leave, as a dry run takes it.
#pragma once

#include "prim/text.hpp"

namespace twinex {
struct Io;

// What the explanation found, beside the lines it printed.
struct Explanation {
  int status = 0;         // the exit status
  bool found = false;     // the index holds a record with the number
  bool examined = false;  // a run looks its key up in the history
  bool reported = false;  // a run writes a block for it
  bool held = false;      // a run marks its record held
};

// Tells on standard output what a run with this command tail (its hold switches) would do with
// message `message` as the index holds it now: its newest record. Exit status 0 when the index
// holds the message, 1 when it does not or a file read while starting cannot be read, 2 for a
// failure past that, 3 when stopped by a signal.
Explanation explain_message(Io& io, long message, const Text& command_tail);
}  // namespace twinex
