// LAST.DUP: the highest message number the last good run examined.
#pragma once

#include <cstdint>
#include <optional>

#include "prim/number.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;

// The number a run examines the message numbers above.
struct Checkpoint {
  Real number = 0;
  // LAST.DUP's number when it is a message number (a whole number 0..65535): then a number
  // counts as above it by the host's 16-bit numbering, which starts again after 65535.
  std::optional<std::uint16_t> serial;
};

// The checkpoint of a host without LAST.DUP (or with one that holds no number): every record
// above record 1 is examined.
inline constexpr float kNoCheckpoint = 2;

// The checkpoint a run starts from: LAST.DUP's number, or, when journal_line is given (the
// journal of an unfinished commit a dry run reads but does not apply), the one that journal
// would write. None when the host has no LAST.DUP.
std::optional<Checkpoint> read_checkpoint(Io& io, const Text* journal_line);
// Whether a message number is new to the run: above LAST.DUP's number. A checkpoint that is a
// message number is compared as the host numbers its messages, in 16 bits that start again after
// 65535: number is above it when it lies 1 to 32767 steps after it (RFC 1982's serial number
// arithmetic), so that 1, 2, 3 count as above 65533. Without LAST.DUP (a first run) or with a
// number no message can have, the plain comparison holds.
bool above_checkpoint(const Checkpoint& checkpoint, Real number);
// LAST.DUP's one line for the run's new checkpoint.
Text checkpoint_line(Real new_checkpoint);
// Replaces LAST.DUP in one step (a flushed draft renamed over it): a failure leaves the old
// checkpoint or the new one, never a torn one, and no draft behind.
void write_checkpoint(Io& io, const Text& line);
}  // namespace twinex
