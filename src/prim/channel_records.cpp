// Fixed-length records, read and written in place; a walk towards record 1 reads them through
// the channel's block read ahead.

#include <cstring>

#include "prim/channel_state.hpp"

namespace twinex {

// A random-access channel and a record number that can be read or written.
Channels::Channel& Channels::random_channel(int channel, int64_t record, const char* operation) {
  // get refuses a number outside 1 to 255 or a channel that is not open, so ch is an open channel
  // from here on. The mode is checked before the record number, so a wrong mode is the error
  // reported when both are wrong.
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kRandom) {
    refuse(err::kBadFileMode, operation, ch.path, "not open for records");
  }
  // Records count from 1: record 0 would give a negative file offset in the callers' (record - 1)
  // * record_length.
  if (record <= 0) refuse(err::kBadRecordNumber, operation, ch.path, "bad record number");
  return ch;
}

Channels::Channel& Channels::readable_random_channel(int channel, int64_t record) {
  Channel& ch = random_channel(channel, record, "read");
  if (!ch.can_read) refuse(err::kAccessError, "read", ch.path, system_words(ch.refused_errno));
  return ch;
}

const unsigned char* Channels::record_in_block(int channel, int64_t record) {
  Channel& ch = readable_random_channel(channel, record);
  return ch.ahead.take(ch.block_file(fs_), record);
}

Channels::RecordWalk Channels::walk_records(int channel) {
  // Record 2: every record a walk takes is one of a valid number; the checks are the channel's.
  Channel& ch = readable_random_channel(channel, 2);
  // The walk keeps a reference to this channel's block reader, which dies with the channel. It
  // also notes the channel's opening number, which close sets to 0, so take can tell before
  // touching the reader.
  return RecordWalk(*this, channel, ch.ahead, ch.block_file(fs_));
}

std::string Channels::read_record(int channel, int64_t record) {
  // Sized from the channel itself, so the length check in the call below holds; mode, record
  // number and read access are checked there.
  std::string bytes(static_cast<std::size_t>(get(channel).record_length), '\0');
  read_record(channel, record,
              std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  return bytes;
}

std::size_t Channels::read_record(int channel, int64_t record, std::span<unsigned char> into) {
  Channel& ch = readable_random_channel(channel, record);
  if (into.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kBadRecordLength, "read", ch.path, "the record is not its file's length");
  }
  // The block is tried first, and a record it gives is whole, so its full length is returned.
  if (const unsigned char* in_block = ch.ahead.take(ch.block_file(fs_), record)) {
    std::memcpy(into.data(), in_block, into.size());
    return into.size();
  }
  std::memset(into.data(), 0, into.size());  // past the end the record reads as zeros
  // With 128-byte records and a file of 300 bytes, record 3 starts at 256: 44 bytes are read and
  // returned as the count, and the other 84 stay zero.
  return read_fully(ch, reinterpret_cast<char*>(into.data()), into.size(),
                    (record - 1) * ch.record_length);
}

std::size_t Channels::reread_record(int channel, int64_t record, std::span<unsigned char> into) {
  Channel& ch = readable_random_channel(channel, record);
  if (into.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kBadRecordLength, "read", ch.path, "the record is not its file's length");
  }
  ch.ahead.drop();
  return reread_records(channel, record, into);
}

std::size_t Channels::reread_records(int channel, int64_t first, std::span<unsigned char> into) {
  Channel& ch = readable_random_channel(channel, first);
  // An empty span passes and reads nothing.
  if (into.size() % static_cast<std::size_t>(ch.record_length) != 0) {
    refuse(err::kBadRecordLength, "read", ch.path, "not whole records of its file's length");
  }
  const std::size_t in_file = read_fully(ch, reinterpret_cast<char*>(into.data()), into.size(),
                                         (first - 1) * ch.record_length);
  // Only what the read left unfilled is cleared: two 128-byte records from record 2 in a 300-byte
  // file get 172 bytes, then 84 zeros.
  std::memset(into.data() + in_file, 0, into.size() - in_file);
  return in_file;
}

void Channels::check_writable(int channel) {
  const Channel& ch = get(channel);
  if (!ch.can_write) {
    refuse(err::kAccessError, "write", ch.path,
           ch.refused_errno != 0 ? system_words(ch.refused_errno) : std::string(kReadOnly));
  }
}

void Channels::write_record(int channel, int64_t record, std::string_view bytes) {
  const Channel& ch = random_channel(channel, record, "write");
  if (bytes.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kFieldOverflow, "write", ch.path, "the record is not its file's length");
  }
  write_record_span(channel, record, 0, bytes);
}

void Channels::write_record_span(int channel, int64_t record, std::size_t from,
                                 std::string_view bytes) {
  Channel& ch = random_channel(channel, record, "write");
  if (!ch.can_write) {
    refuse(err::kAccessError, "write", ch.path,
           ch.refused_errno != 0 ? system_words(ch.refused_errno) : std::string(kReadOnly));
  }
  // With 128-byte records, 8 bytes from 120 fit exactly; a ninth would land in the next record.
  if (from + bytes.size() > static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kFieldOverflow, "write", ch.path, "the bytes go past the record's end");
  }
  // Record 3 of 128 bytes, from byte 10, starts at 266; 20 bytes give an end of 286, one past the
  // last byte written.
  const int64_t offset = (record - 1) * ch.record_length + static_cast<int64_t>(from);
  const auto end = offset + static_cast<int64_t>(bytes.size());
  // Done before the write, since a write that fails midway leaves its first bytes in the file, and
  // the block must not outlive them.
  ch.ahead.drop_if_written(offset, end);
  // Records go straight to the file, not through pending, so no flush is needed before they can be
  // read back.
  const int64_t rc = write_fully(ch, bytes, offset);
  if (rc < 0) raise_errno("write", rc, ch.path);
}

}  // namespace twinex
