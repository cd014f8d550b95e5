#include "prim/block_reader.hpp"

#include <algorithm>

#include "prim/channel_state.hpp"

namespace twinex {

namespace {
constexpr int64_t kReadAheadBytes = 65536;      // fetched at once by a walk towards record 1
constexpr int64_t kAdviseAheadBytes = 1 << 20;  // asked of the disk ahead of such a walk
}  // namespace

// The disk is asked for up to a megabyte before the block in hand, half of it at a time, so that
// it is on its way while the blocks after it are examined. Only advice: a refusal changes
// nothing.
void BlockReader::advise_ahead(const File& file) {
  if (advised_from_ < 0 || advised_from_ > at_) advised_from_ = at_;
  if (advised_from_ == 0 || advised_from_ < at_ - kAdviseAheadBytes / 2) return;
  const int64_t from = std::max<int64_t>(0, at_ - kAdviseAheadBytes);
  file.fs.prefetch(file.fd, from, advised_from_ - from);
  advised_from_ = from;
}

// The block of records that ends with the record at offset, for a walk towards record 1; what
// lies past the end of the file is not fetched, and a record there is read alone.
void BlockReader::fetch_ending_at(const File& file, int64_t offset) {
  const int64_t per_block = std::max<int64_t>(1, kReadAheadBytes / file.record_length);
  const int64_t records_before = std::min(per_block - 1, offset / file.record_length);
  at_ = offset - records_before * file.record_length;
  const auto wanted = static_cast<std::size_t>((records_before + 1) * file.record_length);
  if (room_ < wanted) {
    block_ = std::make_unique_for_overwrite<char[]>(wanted);
    room_ = wanted;
  }
  size_ = 0;  // a failed read leaves no block
  size_ = read_all(file.fs, file.fd, file.path, block_.get(), wanted, at_);
  advise_ahead(file);
}

// Bytes written ahead of the walk are fetched again from the file.
void BlockReader::drop_if_written(int64_t offset, int64_t end) {
  if (offset < at_ + static_cast<int64_t>(size_) && end > at_) size_ = 0;
}

}  // namespace twinex
