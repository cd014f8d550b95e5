// twinex --init: sets up a host that already holds messages for its first scheduled run. A first
// run walks the whole index and would report (and hold) every old copy and leave the history
// holding the oldest keys; the set-up instead records the keys of the newest bulletins that the
// history keeps, oldest first, and the checkpoint, and reports and holds nothing.
#pragma once

namespace twinex {
struct Io;

// The set-up in the current directory, the directory lock held by the caller. Refused (exit
// status 1, one line on standard error, no file touched) when LAST.DUP, a history file or
// TWINEX.JNL is there. A dry run says what it would do and changes nothing.
int set_up_host(Io& io, bool dry_run);
}  // namespace twinex
