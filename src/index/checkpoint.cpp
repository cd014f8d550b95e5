#include "index/checkpoint.hpp"

#include "prim/draft.hpp"
#include "run/run_state.hpp"

namespace twinex {

void read_checkpoint(RunState& st, Io& io) {
  st.last_file = file_name::kCheckpoint;
  Real value = kNoCheckpoint;
  if (st.pending_journal) {
    value = text_to_number(st.pending_journal->checkpoint_line);
  } else if (io.files.exists(file_name::kCheckpoint)) {
    io.files.open(file_name::kCheckpoint, channel::kConfig, OpenMode::kInput);
    value = text_to_number(io.files.read_line(channel::kConfig, LineEnds::kCrOrLf));
    io.files.close(channel::kConfig);
  }
  st.last_checked = value;
  st.new_checkpoint = value;
}

Text checkpoint_line(const RunState& st) {
  return number_to_text(static_cast<double>(st.new_checkpoint));
}

void write_checkpoint(RunState& st, Io& io, const Text& line) {
  st.last_file = file_name::kCheckpoint;
  replace_through_draft(io.files, channel::kConfig, file_name::kCheckpointDraft,
                        file_name::kCheckpoint, (line + Text("\r\n")).view());
}

}  // namespace twinex
