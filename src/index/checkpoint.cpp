#include "index/checkpoint.hpp"

#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
const Text kCheckpointDraft("LAST.$$$");

void discard_draft(Io& io) {
  try {
    io.files.close(channel::kConfig);
    if (io.files.exists(kCheckpointDraft)) io.files.remove(kCheckpointDraft);
  } catch (const RunError&) {
    // The old checkpoint stands either way; a stale draft is replaced by the next good run.
  }
}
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

Text checkpoint_line(const RunState& st) {
  return number_to_text(static_cast<double>(st.new_checkpoint));
}

void write_checkpoint(RunState& st, Io& io, const Text& line) {
  st.last_file = kCheckpointName;
  try {
    io.files.check_replaceable(kCheckpointName);
    io.files.open(kCheckpointDraft, channel::kConfig, OpenMode::kOutput);
    io.files.write_line(channel::kConfig, line);
    io.files.sync(channel::kConfig);
    io.files.close(channel::kConfig);
    io.files.replace(kCheckpointDraft, kCheckpointName);
  } catch (const RunError&) {
    discard_draft(io);
    throw;
  }
}

}  // namespace twinex
