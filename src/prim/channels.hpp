// Files as the run uses them: numbered channels 1 to 255, five open modes, text lines, whole
// records, and names that are looked up without regard to letter case.
//
// Anyone who may write the host's directory can put a symbolic link, a FIFO or a device at one of
// its names. A name the run writes, replaces or appends to is therefore never followed, and
// every file opened is looked at through its open descriptor and refused unless it is a regular
// file. Only the operator's own files (the parameters, the lists, the index) may be links.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "prim/block_reader.hpp"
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

// Whether opening a file that is not there makes it (output, append, random and binary do) or
// fails with error 53, as input does.
enum class IfMissing { kCreate, kFail };

// Whether a symbolic link at the name is refused ("is a symbolic link") or leads to its file.
enum class Links { kRefuse, kFollow };

// What a run takes from the files its operator names (the parameters, the lists, the index), set
// once before any of them is opened.
struct Trust {
  // A run as root uses no file that a path another user could change leads to.
  bool as_root = false;
  // Who besides the user the run acts as may write the host directory: then an operator's file
  // is used only when that user or root owns it.
  std::optional<std::string> directory_shared_with;
};

inline constexpr int kMaxChannel = 255;
inline constexpr unsigned char kCtrlZ = 0x1A;

class Channels {
 public:
  explicit Channels(FileSystem& fs, EnvLookup env = process_environment);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Output always makes a new file: whatever was at the name (an old draft, a link, a FIFO) is
  // removed first, a directory refused, and the file created where no other name can lead.
  void open(const Text& name, int channel, OpenMode mode, int64_t record_length = 128,
            IfMissing if_missing = IfMissing::kCreate);
  // The same for a file the run only reads and the operator may keep elsewhere behind a link.
  void open_following_links(const Text& name, int channel, OpenMode mode,
                            int64_t record_length = 128, IfMissing if_missing = IfMissing::kCreate);
  void set_trust(Trust trust) { trust_ = std::move(trust); }
  // Closes the file open on channel and refuses it (error 75, nothing written) unless it is one
  // that may be written in place: a file with no other name (a hard link would carry the writes
  // to another user's file), owned by the user the run acts as or by root.
  void refuse_unless_written_in_place(int channel);
  void close(int channel);  // a channel that is not open is ignored
  bool is_open(int channel) const;
  void close_all();  // flushes and closes every open file; raises the first failure

  // A line ends at CR (an LF right after it taken too) or at LF alone: the host writes CR LF, an
  // operator's editor on Linux LF alone, and only the operator's files are read by lines.
  Text read_line(int channel);
  bool at_end(int channel);
  void write(int channel, const Text& text);
  void write_line(int channel, const Text& text);  // the text, then CR LF
  Text read_bytes(int channel, int64_t n);
  // Hands the rest of a binary file to take, a text's length at a time, to its end.
  void read_parts(int channel, const std::function<void(std::string_view)>& take);
  // The same appended to `into`, read straight into its room: a file of the length its channel
  // was opened with is read in one read, however long, and the end then found by one more.
  void read_rest(int channel, std::string& into);
  int64_t length(int channel);  // including output still buffered
  // Writes what is buffered now. A failed write puts the file back as it was before the bytes of
  // this flush (for an appended file: its old length and its old bytes after the Ctrl-Z).
  void flush(int channel);
  std::string read_record(int channel, int64_t record);
  // The same into the caller's bytes, which are as long as the channel's records: a walk over
  // the records reads each one without making it anew. Returns how many of the record's bytes
  // the file held: fewer than its length for a record that the file's end cuts off.
  std::size_t read_record(int channel, int64_t record, std::span<unsigned char> into);
  // The same always from the file, whatever the block read ahead holds, which is then dropped: a
  // record looked for after the host packed the file must be read as the file holds it now.
  std::size_t reread_record(int channel, int64_t record, std::span<unsigned char> into);
  // Records from `first` up, as many as `into` holds whole, read again from the file in one read;
  // the block read ahead stays, since it no longer holds them. Returns how many bytes the file
  // held; those past its end read as zeros.
  std::size_t reread_records(int channel, int64_t first, std::span<unsigned char> into);
  // The record where the block read ahead of a walk towards record 1 holds it, without a copy:
  // valid until the next call on the channel. Null when the block cannot hold it (past the end
  // of the file, or the file failed to give the block): read_record reads it then.
  const unsigned char* record_in_block(int channel, int64_t record);
  // The same for a walk over the records of one channel, taken once per record: the channel's
  // checks are made when the walk begins, not for every record. A walk whose channel was closed
  // since (and perhaps opened again) takes its records through record_in_block again.
  class RecordWalk {
   public:
    const unsigned char* take(int64_t record) {
      if (channels_.opened_[static_cast<std::size_t>(channel_)] != opened_) {
        return channels_.record_in_block(channel_, record);
      }
      return reader_.take(file_, record);
    }

   private:
    friend class Channels;
    RecordWalk(Channels& channels, int channel, BlockReader& reader, BlockReader::File file)
        : channels_(channels),
          channel_(channel),
          opened_(channels.opened_[static_cast<std::size_t>(channel)]),
          reader_(reader),
          file_(file) {}
    Channels& channels_;
    int channel_;
    std::uint64_t opened_;
    BlockReader& reader_;
    BlockReader::File file_;
  };
  RecordWalk walk_records(int channel);
  // Raises what a write on the channel would for a file opened without the right to write, and
  // writes nothing: a run checks before it commits to writing.
  void check_writable(int channel);
  void write_record(int channel, int64_t record, std::string_view bytes);
  // Writes bytes over the record from its byte `from` on, in one write, leaving the rest of the
  // record as the file holds it.
  void write_record_span(int channel, int64_t record, std::size_t from, std::string_view bytes);
  // Gives the file open on channel the permission bits and, where the process may, the owner and
  // group of the file described, as a file that replaces another keeps them.
  void take_owner_and_mode(int channel, const FileInfo& of);
  void sync(int channel);       // flushed and on the disk
  void sync_data(int channel);  // flushed, and the bytes and the length on the disk
  // What the open file is now: its identity and its length.
  FileInfo info(int channel);
  // Where the next byte is read from (input, binary) or written to (output, append).
  int64_t position(int channel);

  bool exists(const Text& name);  // anything at the name, a link that leads nowhere too
  void remove(const Text& name);
  // Moves a finished file over target in one step, so that target is either old or new. The new
  // name survives a power loss once the directory is synced (sync_directory_holding): a run
  // renames several files and then syncs their directory once.
  void replace(const Text& finished, const Text& target);
  // Makes the names created, renamed and removed so far in the directory that holds name durable.
  void sync_directory_holding(const Text& name);
  // Raises what replace would for target (read-only, a directory, a link, a FIFO) without
  // changing anything; gives what target is, when there is a file of that name.
  std::optional<FileInfo> check_replaceable(const Text& target);
  // Raises what opening a draft at this name for output would: a directory there cannot be
  // cleared, and every later attempt would fail on it too.
  void check_draft_name(const Text& draft);

  FileSystem& file_system() { return fs_; }
  const EnvLookup& environment() const { return env_; }

  // From now on every file is opened for reading alone and none is made, written, renamed or
  // removed: a request that is to leave the host's files as they are cannot change one by
  // mistake. Opening for output or append, and removing or replacing a file, fail with error 75.
  void only_read() { only_read_ = true; }
  // The same for a while (ReadingOnly): a dry run, --init -n and --check.
  void set_only_read(bool on) { only_read_ = on; }
  bool only_reading() const { return only_read_; }

 private:
  struct Channel;
  Channel& get(int channel);
  ResolvedName resolve(const Text& name);
  ResolvedName resolve_entry(const Text& name);
  bool in_use(const ResolvedName& name, OpenMode mode, const Channel* except = nullptr) const;
  void open_channel(const Text& name, int channel, OpenMode mode, int64_t record_length,
                    IfMissing if_missing, Links links);
  void clear_the_name(const ResolvedName& found);
  int open_descriptor(Channel& ch, bool present, bool read_only, IfMissing if_missing, Links links);
  void examine_opened(int channel);
  void refuse_changeable_path(const std::string& path);
  void refuse_foreign_in_shared(int channel);
  void find_append_start(Channel& ch, int64_t size);
  std::size_t read_fully(const Channel& ch, char* into, std::size_t n, int64_t at);
  int64_t write_fully(const Channel& ch, std::string_view bytes, int64_t at);
  void write_pending(Channel& ch);
  void put_back(Channel& ch);
  void fill_buffer(Channel& ch);
  Channel& random_channel(int channel, int64_t record, const char* operation);
  Channel& readable_random_channel(int channel, int64_t record);
  int peek(Channel& ch);
  void discard(int channel);
  int open_random(Channel& ch, bool read_only, int create);
  void sync_directory_of(const std::string& path);
  void remove_resolved(const ResolvedName& resolved);

  void refuse_if_only_reading(std::string_view operation, const std::string& path) const;

  FileSystem& fs_;
  EnvLookup env_;
  Trust trust_;
  std::array<std::unique_ptr<Channel>, kMaxChannel + 1> open_;
  // Which opening of each channel is open: a number no other opening of any channel had, so that
  // a RecordWalk can tell its channel is still the one it began on.
  std::array<std::uint64_t, kMaxChannel + 1> opened_{};
  std::uint64_t openings_ = 0;
  bool only_read_ = false;
};

// Only reading for as long as it stands (when asked to); the channels are as before after it.
class ReadingOnly {
 public:
  ReadingOnly(Channels& files, bool on) : files_(files), was_(files.only_reading()) {
    if (on) files_.set_only_read(true);
  }
  ~ReadingOnly() { files_.set_only_read(was_); }
  ReadingOnly(const ReadingOnly&) = delete;
  ReadingOnly& operator=(const ReadingOnly&) = delete;

 private:
  Channels& files_;
  bool was_;
};

}  // namespace twinex
