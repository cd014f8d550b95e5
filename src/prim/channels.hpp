// Files as the run uses them: numbered channels 1 to 255, five open modes, text lines, whole
// records, and names that are looked up without regard to letter case.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "prim/files.hpp"
#include "prim/text.hpp"

namespace twinex {

enum class OpenMode {
  kInput,   // read from the start; a missing file is error 53
  kOutput,  // created or emptied
  kAppend,  // writing starts at the end, or at the first Ctrl-Z of the last 128 bytes
  kRandom,  // fixed-length records read and written in place
  kBinary,  // bytes read in place
};

// What ends a line read from a text file. The host writes CR LF; an operator's editor on Linux
// writes LF alone, which the files the operator keeps accept as well.
enum class LineEnds {
  kCarriageReturn,  // CR, with an LF right after it taken too; an LF elsewhere is a byte
  kCrOrLf,          // CR, CR LF, or LF alone
};

// Whether opening a file that is not there makes it (output, append, random and binary do) or
// fails with error 53, as input does.
enum class IfMissing { kCreate, kFail };

inline constexpr int kMaxChannel = 255;
inline constexpr unsigned char kCtrlZ = 0x1A;

class Channels {
 public:
  explicit Channels(FileSystem& fs, EnvLookup env = process_environment);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  void open(const Text& name, int channel, OpenMode mode, long record_length = 128,
            IfMissing if_missing = IfMissing::kCreate);
  void close(int channel);  // a channel that is not open is ignored
  bool is_open(int channel) const;
  void close_all();  // flushes and closes every open file; raises the first failure

  Text read_line(int channel, LineEnds ends = LineEnds::kCarriageReturn);
  bool at_end(int channel);
  void write(int channel, const Text& text);
  void write_line(int channel, const Text& text);  // the text, then CR LF
  Text read_bytes(int channel, long n);
  long length(int channel);  // including output still buffered
  // Writes what is buffered now. A failed write of an appended file puts the file back as it was
  // before the bytes of this flush.
  void flush(int channel);
  std::string read_record(int channel, long record);
  void write_record(int channel, long record, std::string_view bytes);
  // Writes bytes over the record from its byte `from` on, in one write, leaving the rest of the
  // record as the file holds it.
  void write_record_span(int channel, long record, std::size_t from, std::string_view bytes);
  void sync(int channel);       // flushed and on the disk
  void sync_data(int channel);  // flushed, and the bytes and the length on the disk
  // What the open file is now: its identity and its length.
  FileInfo info(int channel);
  // Where the next byte is read from (input, binary) or written to (output, append).
  int64_t position(int channel);

  bool exists(const Text& name);
  void remove(const Text& name);
  void rename(const Text& from, const Text& to);
  // Moves a finished file over target in one step, so that target is either old or new. The new
  // name survives a power loss once the directory is synced (sync_directory_holding): a run
  // renames several files and then syncs their directory once.
  void replace(const Text& finished, const Text& target);
  // Makes the names created, renamed and removed so far in the directory that holds name durable.
  void sync_directory_holding(const Text& name);
  // Raises what replace would for target (read-only, a directory) without changing anything.
  void check_replaceable(const Text& target);

  FileSystem& file_system() { return fs_; }
  const EnvLookup& environment() const { return env_; }

 private:
  struct Channel;
  Channel& get(int channel);
  ResolvedName resolve(const Text& name);
  bool in_use(const ResolvedName& name, OpenMode mode, const Channel* except = nullptr) const;
  void write_pending(Channel& ch);
  void put_back_append(Channel& ch);
  void fill_buffer(Channel& ch);
  void advise_ahead(Channel& ch);
  Channel& random_channel(int channel, long record);
  static bool block_holds(const Channel& ch, int64_t offset);
  void fetch_block_ending_at(Channel& ch, int64_t offset);
  static std::string take_from_block(Channel& ch, int64_t offset);
  int peek(Channel& ch);
  void discard(int channel);
  int open_random(Channel& ch, bool read_only, int create);
  void sync_directory_of(const std::string& path);
  void remove_resolved(const ResolvedName& resolved);

  FileSystem& fs_;
  EnvLookup env_;
  std::array<std::unique_ptr<Channel>, kMaxChannel + 1> open_;
};

}  // namespace twinex
