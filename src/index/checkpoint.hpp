// LAST.DUP: the highest message number the last good run examined.
#pragma once

namespace twinex {
struct RunState;
struct Io;

inline constexpr float kNoCheckpoint = 2;

void read_checkpoint(RunState& st, Io& io);
// The new checkpoint is written in two steps around the history commit, so that nothing but the
// final rename can fail between the history reaching its files and the checkpoint following:
// prepare writes and flushes a draft beside LAST.DUP (and checks LAST.DUP may be replaced),
// install renames the draft over LAST.DUP in one step. A failure leaves the old checkpoint.
void prepare_checkpoint(RunState& st, Io& io);
void install_checkpoint(RunState& st, Io& io);
void discard_checkpoint_draft(Io& io);
}  // namespace twinex
