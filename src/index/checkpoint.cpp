#include "index/checkpoint.hpp"

#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
const Text kCheckpointName("LAST.DUP");
const Text kCheckpointDraft("LAST.$$$");
}  // namespace

void read_checkpoint(RunState& st, Io& io) {
  st.last_file = kCheckpointName;
  Real value = kNoCheckpoint;
  if (io.files.exists(kCheckpointName)) {
    io.files.open(kCheckpointName, channel::kConfig, OpenMode::kInput);
    value = text_to_number(io.files.read_line(channel::kConfig));
    io.files.close(channel::kConfig);
  }
  st.last_checked = value;
  st.new_checkpoint = value;
}

void discard_checkpoint_draft(Io& io) {
  try {
    if (io.files.exists(kCheckpointDraft)) io.files.remove(kCheckpointDraft);
  } catch (const RunError&) {
    // The old checkpoint stands either way; a stale draft is replaced by the next good run.
  }
}

void prepare_checkpoint(RunState& st, Io& io) {
  st.last_file = kCheckpointName;
  try {
    io.files.open(kCheckpointDraft, channel::kConfig, OpenMode::kOutput);
    io.files.write_line(channel::kConfig, number_to_text(static_cast<double>(st.new_checkpoint)));
    io.files.sync(channel::kConfig);
    io.files.close(channel::kConfig);
    io.files.check_replaceable(kCheckpointName);
  } catch (const RunError&) {
    try {
      io.files.close(channel::kConfig);
    } catch (const RunError&) {
      // Already failing: the draft goes either way.
    }
    discard_checkpoint_draft(io);
    throw;
  }
}

void install_checkpoint(RunState& st, Io& io) {
  st.last_file = kCheckpointName;
  try {
    io.files.replace(kCheckpointDraft, kCheckpointName);
  } catch (const RunError&) {
    discard_checkpoint_draft(io);
    throw;
  }
}

}  // namespace twinex
