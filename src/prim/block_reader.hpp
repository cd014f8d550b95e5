// Records walked from the last towards the first, fetched a block at a time.
//
// The kernel reads ahead only forwards, so a walk towards record 1 that read one record at a time
// would wait for the disk at every record. The block that ends with the record asked for is read
// at once, and the disk is asked for the megabyte before it while the block is examined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "prim/files.hpp"

namespace twinex {

class BlockReader {
 public:
  // The file the records come from, and the length of each of its records.
  struct File {
    FileSystem& fs;
    int fd;
    const std::string& path;
    int64_t record_length;
  };

  // The record (numbered from 1) where the block holds it, without a copy: valid until the next
  // block is fetched. A walk going on towards record 1 past the block fetches the next one. Null
  // when the block cannot hold the record (past the end of the file, or the file failed to give
  // the block). The record leaves the block with every record after it.
  // Inline: the walk takes every record through it, and most are in the block already.
  const unsigned char* take(const File& file, int64_t record) {
    const int64_t offset = (record - 1) * file.record_length;
    const bool walking_back = last_record_at_ == offset + file.record_length;
    last_record_at_ = offset;
    if (walking_back && !holds(offset, file.record_length)) fetch_ending_at(file, offset);
    if (!holds(offset, file.record_length)) return nullptr;
    // The record leaves the block with every record after it, so that a record read again (as
    // a hold does before writing it) always comes from the file; its bytes stay where they are
    // until the next block is fetched.
    const auto from = static_cast<std::size_t>(offset - at_);
    size_ = from;
    return reinterpret_cast<const unsigned char*>(block_.get()) + from;
  }
  // Nothing read ahead is used again: the next record comes from the file.
  void drop() { size_ = 0; }
  // Drops the block when the bytes from offset to end, written to the file, lie in it.
  void drop_if_written(int64_t offset, int64_t end);

 private:
  // Whether the block fetched ahead of the walk holds the whole record at offset.
  bool holds(int64_t offset, int64_t record_length) const {
    return offset >= at_ && offset + record_length <= at_ + static_cast<int64_t>(size_);
  }
  void fetch_ending_at(const File& file, int64_t offset);
  void advise_ahead(const File& file);

  // The block's room is kept from one block to the next and read into without being cleared.
  std::unique_ptr<char[]> block_;
  std::size_t room_ = 0;
  std::size_t size_ = 0;
  int64_t at_ = 0;
  int64_t last_record_at_ = -1;
  int64_t advised_from_ = -1;  // the lowest offset the disk was asked for ahead of the walk
};

}  // namespace twinex
