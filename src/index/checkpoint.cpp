#include "index/checkpoint.hpp"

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

void write_checkpoint(RunState& st, Io& io) {
  st.last_file = kCheckpointName;
  io.files.open(kCheckpointDraft, channel::kConfig, OpenMode::kOutput);
  io.files.write_line(channel::kConfig, number_to_text(st.new_checkpoint));
  io.files.sync(channel::kConfig);
  io.files.close(channel::kConfig);
  io.files.replace(kCheckpointDraft, kCheckpointName);
}

}  // namespace twinex
