// Every exit status the program ends with, in one place: the manual page, the README and --help
// list the same ones.
#pragma once

namespace twinex {

// The run was complete (whether or not it found duplicates), or help or the version was shown.
inline constexpr int kExitOk = 0;
// A file could not be read while starting: the "Couldn't find" stop; nothing was checked.
inline constexpr int kExitConfiguration = 1;
// twinex --explain: the index holds no record of the message number asked about.
inline constexpr int kExitNoSuchMessage = 1;
// A failure during the scan, or out of memory at any point; ERROR.LOG has an entry where one could
// be written.
inline constexpr int kExitRunFailure = 2;
// Stopped by a signal after the record in hand; the checkpoint and the history not written.
inline constexpr int kExitStopped = 3;
// A word on the command line that is not a switch, or a -C directory that cannot be entered.
inline constexpr int kExitUsage = 64;
// Nothing was done now, and a later run does the work: another run still held the directory
// when the wait the operator allowed ran out.
inline constexpr int kExitTryLater = 75;

}  // namespace twinex
