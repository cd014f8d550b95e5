#include "index/checkpoint.hpp"

#include <cmath>

#include "index/index_record.hpp"
#include "prim/draft.hpp"
#include "run/run_state.hpp"

namespace twinex {

void read_checkpoint(RunState& st, Io& io) {
  io.file_in_use.set(file_name::kCheckpoint);
  Real value = kNoCheckpoint;
  bool from_file = true;
  if (st.pending_journal) {
    value = text_to_number(st.pending_journal->checkpoint_line);
  } else if (io.files.exists(file_name::kCheckpoint)) {
    io.files.open(file_name::kCheckpoint, channel::kConfig, OpenMode::kInput);
    value = text_to_number(io.files.read_line(channel::kConfig));
    io.files.close(channel::kConfig);
  } else {
    from_file = false;
  }
  st.last_checked = value;
  st.new_checkpoint = value;
  if (from_file && value >= 0 && value <= kHighestMessageNumber && value == std::floor(value)) {
    st.serial_checkpoint = static_cast<std::uint16_t>(value);
  }
}

bool above_checkpoint(const RunState& st, Real number) {
  if (!st.serial_checkpoint) return number > st.last_checked;
  constexpr unsigned kHalf = 32768;  // 2^15: the steps ahead that still count as after it
  const auto steps =
      static_cast<std::uint16_t>(static_cast<std::uint16_t>(number) - *st.serial_checkpoint);
  return steps != 0 && steps < kHalf;
}

Text checkpoint_line(const RunState& st) {
  return number_to_text(static_cast<double>(st.new_checkpoint));
}

void write_checkpoint(Io& io, const Text& line) {
  io.file_in_use.set(file_name::kCheckpoint);
  replace_through_draft(io.files, channel::kConfig, file_name::kCheckpointDraft,
                        file_name::kCheckpoint, (line + Text("\r\n")).view());
}

}  // namespace twinex
