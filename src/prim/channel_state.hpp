// What the parts of Channels share: the state of one open channel, and the file system's calls
// as every part makes them. Only the channels' own sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "prim/block_reader.hpp"
#include "prim/channels.hpp"
#include "prim/error.hpp"
#include "prim/files.hpp"

namespace twinex {

inline constexpr const char* kIsLink = "is a symbolic link";
inline constexpr const char* kNotRegular = "not a regular file";
inline constexpr const char* kReadOnly = "the file is read-only";
inline constexpr const char* kOpenAlready = "the file is open already";
inline constexpr const char* kOnlyReading = "files are only read";

// A failed call of the file system: its error number, and what failed (the operation, the real
// path, the system's words), for the operator.
[[noreturn]] inline void raise_errno(std::string_view operation, int64_t rc,
                                     const std::string& path, int not_found = err::kFileNotFound) {
  const int errno_value = static_cast<int>(-rc);
  refuse(error_for_errno(errno_value, not_found), operation, path, system_words(errno_value));
}

// Something other than a regular file at a name the run uses: a link where links are refused,
// a directory, a FIFO, a device.
[[noreturn]] inline void refuse_kind(std::string_view operation, const std::string& path,
                                     const FileInfo& info) {
  refuse(err::kAccessError, operation, path, info.is_symlink ? kIsLink : kNotRegular);
}

// Reads n bytes at offset, fewer only where the file ends.
std::size_t read_all(FileSystem& fs, int fd, const std::string& path, char* into, std::size_t n,
                     int64_t at);

struct Channels::Channel {
  int fd = -1;
  OpenMode mode = OpenMode::kInput;
  std::string path;
  uint64_t volume = 0;  // which file it is, whatever name reached it
  uint64_t file_id = 0;
  bool created = false;  // the open made the file: a failure before anything was kept removes it
  bool can_read = true;
  bool can_write = true;
  FileInfo opened;        // what fstat said of the file just after it was opened
  int refused_errno = 0;  // why the random open fell back to fewer rights
  int64_t record_length = 128;
  int64_t position = 0;  // next byte read (input, binary) or written (output, append)
  // Input buffering.
  std::string buffer;
  std::size_t buffer_pos = 0;
  bool ended = false;  // a Ctrl-Z or the physical end has been met
  // Output buffering, and what an append may have to put back if its write fails.
  std::string pending;
  int64_t pending_at = 0;
  int64_t original_size = 0;
  std::string original_tail;  // the bytes an append at a Ctrl-Z overwrites, up to the old end
  // Records walked from the last towards the first are fetched a block at a time. A record
  // leaves the block when it is read, with every record after it, so that a record read again
  // (as a hold does before writing it back) always comes from the file.
  BlockReader ahead;

  BlockReader::File block_file(FileSystem& fs) const { return {fs, fd, path, record_length}; }
};

}  // namespace twinex
