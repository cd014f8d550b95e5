/*
 * Reads, compares and replaces the number that parts examined messages from new ones.
 * read_checkpoint takes it from the journal line if given, else from the file; above_checkpoint
 * then tests each message number against it, and checkpoint_line makes the text write_checkpoint
 * stores.
 */
#include "index/checkpoint.hpp"

#include <cmath>

#include "index/index_record.hpp"
#include "prim/draft.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"

namespace twinex {

std::optional<Checkpoint> read_checkpoint(Io& io, const Text* journal_line) {
  io.file_in_use.set(file_name::kCheckpoint);
  Real value = 0;
  if (journal_line != nullptr) {
    value = text_to_number(*journal_line);
  } else if (io.files.exists(file_name::kCheckpoint)) {
    io.files.open(file_name::kCheckpoint, channel::kConfig, OpenMode::kInput);
    value = text_to_number(io.files.read_line(channel::kConfig));
    io.files.close(channel::kConfig);
  } else {
    return std::nullopt;
  }
  Checkpoint checkpoint{value, std::nullopt};
  // Checked before the cast, which is undefined for a value out of range. 3.5 or -1 leaves serial
  // empty.
  if (value >= 0 && value <= kHighestMessageNumber && value == std::floor(value)) {
    checkpoint.serial = static_cast<std::uint16_t>(value);
  }
  return checkpoint;
}

bool above_checkpoint(const Checkpoint& checkpoint, Real number) {
  if (!checkpoint.serial) return number > checkpoint.number;
  constexpr unsigned kHalf = 32768;  // 2^15: the steps ahead that still count as after it
  // The cast back to 16 bits wraps the difference: from 65533, number 2 is 5 steps ahead and new;
  // 65530 is 65533 steps ahead and old.
  const auto steps =
      static_cast<std::uint16_t>(static_cast<std::uint16_t>(number) - *checkpoint.serial);
  return steps != 0 && steps < kHalf;
}

Text checkpoint_line(Real new_checkpoint) {
  return number_to_text(static_cast<double>(new_checkpoint));
}

void write_checkpoint(Io& io, const Text& line) {
  io.file_in_use.set(file_name::kCheckpoint);
  replace_through_draft(io.files, channel::kConfig, file_name::kCheckpointDraft,
                        file_name::kCheckpoint, (line + Text("\r\n")).view());
}

}  // namespace twinex
