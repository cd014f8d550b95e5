#include "report/report.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/scan.hpp"
#include "prim/draft.hpp"
#include "prim/error.hpp"
#include "prim/files.hpp"
#include "prim/io.hpp"

namespace twinex {

namespace {
const std::string_view kBlockStart = "\r\n\r\nMsg. #";

// TWINEX.OUT as it is now: which file, and its length; nothing when the host has taken it.
std::optional<FileInfo> report_now(Io& io) {
  const ResolvedName found =
      resolve_name(io.files.file_system(), file_name::kReport, io.files.environment());
  if (!found.found || !found.info.is_regular) return std::nullopt;
  return found.info;
}

bool holds_blocks(const std::optional<FileInfo>& report) {
  return report && report->size >= kEmptyReportBelow;
}

// Hands the file's bytes to `take` a part at a time, and returns what the open file is. Nothing
// when the file is not there, as when the host took the report before it could be opened.
template <typename Take>
std::optional<FileInfo> read_parts(Io& io, const Text& name, int channel, Take&& take) {
  try {
    io.files.open(name, channel, OpenMode::kBinary, 128, IfMissing::kFail);
  } catch (const RunError& e) {
    // A file gone between its lookup and its open is told as not found, or as its path.
    if (e.number() != err::kFileNotFound && e.number() != err::kPathNotFound) throw;
    return std::nullopt;
  }
  const FileInfo opened = io.files.info(channel);
  io.files.read_parts(channel, take);
  io.files.close(channel);
  return opened;
}

// A kept report's bytes go on into the new one, which takes its owner and mode: it must be a file
// of the run's own, with no other name that could make another user's file the kept report.
void refuse_foreign_kept_report(Io& io) {
  try {
    io.files.open(file_name::kReport, channel::kConfig, OpenMode::kBinary, 128, IfMissing::kFail);
  } catch (const RunError& e) {
    if (e.number() != err::kFileNotFound && e.number() != err::kPathNotFound) throw;
    return;
  }
  io.files.refuse_unless_written_in_place(channel::kConfig);
  io.files.close(channel::kConfig);
}

template <typename Take>
std::optional<FileInfo> read_report(Io& io, Take&& take) {
  return read_parts(io, file_name::kReport, channel::kConfig, std::forward<Take>(take));
}

}  // namespace

long blocks_in_report(Io& io) {
  std::string carried;
  long count = 0;
  read_report(io, [&](std::string_view part) {
    carried.append(part);
    count += report_block_count(carried);
    carried.erase(0, carried.size() - std::min(carried.size(), kBlockStart.size() - 1));
  });
  return count;
}

Text Report::header() const {
  return Text("SP ") + settings_.sign + Text(" < ") + settings_.sign + Text("\r\n") +
         Text("Twinex Files found report >\r\n") + Text("\r\n");
}

// The blocks of an old report that the host has not taken in yet, which replacing or removing it
// loses: counted before, and told on standard error once done.
long Report::uncollected_blocks(Io& io) const {
  return keeps_old_ ? 0 : blocks_in_report(io);
}

namespace {
void tell_uncollected(Io& io, long blocks, const char* what) {
  if (blocks == 0) return;
  io.screen.report_error(Text("twinex: ") + file_name::kReport + Text(" held ") +
                         Text(std::to_string(blocks)) + Text(blocks == 1 ? " block" : " blocks") +
                         Text(" the host had not taken in; ") + Text(what) +
                         Text(" (--keep-report keeps them)"));
}
}  // namespace

// The run's blocks are appended to the draft as they would be to the report itself: from its
// first Ctrl-Z near the end, when the report was closed with one. A block whose write fails is
// taken out again whole.
void Report::append_to_draft(Io& io) {
  io.files.close(channel::kReport);
  io.files.open(file_name::kReportDraft, channel::kReport, OpenMode::kAppend);
  own_from_ = io.files.position(channel::kReport);
}

// This run's blocks in the draft, which is closed.
std::string Report::own_blocks(Io& io) const {
  std::string bytes;
  read_parts(io, file_name::kReportDraft, channel::kReport,
             [&](std::string_view part) { bytes.append(part); });
  return bytes.substr(std::min(bytes.size(), static_cast<std::size_t>(own_from_)));
}

// The old report is copied when the run keeps it: the report of a run whose work this run has
// just finished holds blocks not yet seen, and a scheduler of its own may ask for the blocks of
// several runs to wait for the host together.
void Report::start(Io& io, ReportSettings settings) {
  settings_ = std::move(settings);
  io.file_in_use.set(file_name::kReport);
  io.files.close(channel::kReport);
  if (settings_.dry_run) return;
  try {
    open_draft(io.files, channel::kReport, file_name::kReportDraft, file_name::kReport);
    open_ = true;
    if (settings_.keep_old && holds_blocks(report_now(io))) {
      refuse_foreign_kept_report(io);
      const auto copied = read_report(
          io, [&](std::string_view part) { io.files.write(channel::kReport, Text(part)); });
      keeps_old_ = copied.has_value();
      if (copied) old_ = *copied;
    }
    if (!keeps_old_) io.files.write(channel::kReport, header());
    append_to_draft(io);
  } catch (...) {
    discard(io);
    throw;
  }
}

namespace {
// Every byte that breaks a report line is a control byte: eight bytes at a time are passed over
// when none of them is below a space, and only the rest are looked at one by one.
bool is_line_breaking(char c) {
  return c == '\r' || c == '\n' || c == '\x1a' || c == '\0';
}
bool has_control_byte(const char* at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return ((bytes - kOnes * ' ') & ~bytes & kOnes * 0x80) != 0;
}
// Shows each byte of the n at `at` that would break a report line, or end the report, as '?'.
void mark_line_breaking(char* at, std::size_t n) {
  std::size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    if (!has_control_byte(at + i)) continue;
    for (std::size_t j = i; j < i + sizeof(uint64_t); ++j) {
      if (is_line_breaking(at[j])) at[j] = '?';
    }
  }
  for (; i < n; ++i) {
    if (is_line_breaking(at[i])) at[i] = '?';
  }
}
}  // namespace

Text report_safe(const Text& line) {
  return Text::written(line.size(), [&](char* at) {
    if (!line.empty()) std::memcpy(at, line.view().data(), line.size());
    mark_line_breaking(at, line.size());
    return line.size();
  });
}

namespace {

// A dry run shows the block it would write, and under it the stored history line behind each
// hit, indented, so that a match on a longer stored subject can be seen for what it is. Its
// lines end as every line of standard output does.
void show_block(Io& io, std::string_view block, const HitList& hits) {
  std::string shown;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find("\r\n", at), block.size());
    shown.append(block, at, end - at).push_back('\n');
    at = end + 2;
  }
  for (const Text& stored : hits.lines)
    shown.append("    ").append(report_safe(stored).view()).push_back('\n');
  io.screen.emit(shown);
}

// The note of a duplicate the host killed, edited or removed before the run could hold it.
constexpr std::string_view kChangedLine = "** NOT HELD **, the message changed during the run";

Text no_hold_line(RunMode run_mode, const Text& entry) {
  const Text lead = run_mode == RunMode::kReportOnly ? Text("** NOTICE ** Found { ")
                                                     : Text("** NOT HELD **, Found { ");
  return lead + entry + Text(" } in Nohold.dup");
}

// What a block is made of: the words of the report, and the texts the bulletin and its hits
// bring, in which a byte that would break a line is shown as '?'.
struct BlockParts {
  std::string_view msg_text;
  std::string_view count;
  std::string_view date;
  std::string_view time;
  std::string_view key;
  const std::vector<Text>& entries;
  std::string_view no_hold_line;  // empty: none
  bool message_changed = false;
};

// Counts the bytes of a block, so that the block is then written in place in one text.
class BlockLength {
 public:
  void words(std::string_view bytes) { length_ += bytes.size(); }
  void text(std::string_view bytes) { length_ += bytes.size(); }
  std::size_t length() const { return length_; }

 private:
  std::size_t length_ = 0;
};

// Writes a block's bytes from `at` on.
class BlockWriter {
 public:
  explicit BlockWriter(char* at) : start_(at), at_(at) {}
  void words(std::string_view bytes) {
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void text(std::string_view bytes) {
    words(bytes);
    mark_line_breaking(at_ - bytes.size(), bytes.size());
  }
  std::size_t written() const { return static_cast<std::size_t>(at_ - start_); }

 private:
  char* start_;
  char* at_;
};

// The block, laid out the same way for its length and for its bytes.
template <typename Out>
void lay_out_block(Out& out, const BlockParts& parts) {
  out.words("\r\nMsg. #");
  out.text(parts.msg_text);
  out.words(" Possible ");
  out.text(parts.count);
  out.words(" dupe(s) found by Twinex on ");
  out.text(parts.date);
  out.words(" at ");
  out.text(parts.time);
  out.words(" with\r\n");
  for (const Text& entry : parts.entries) {
    out.words("Msg. #");
    out.text(entry.view());
    out.words(" ");
    out.text(parts.key);
    out.words("\r\n");
  }
  if (!parts.no_hold_line.empty()) {
    out.text(parts.no_hold_line);
    out.words("\r\n");
  }
  if (parts.message_changed) {
    out.words(kChangedLine);
    out.words("\r\n");
  }
  out.words("\r\n");
}
}  // namespace

// The draft stays open from the start to the end of the scan, and each block goes to it in one
// write as soon as it is complete, so that a block is never seen cut in two.
void Report::write_block(Io& io, const Bulletin& bulletin, const HitList& hits,
                         const Verdict& verdict) {
  const Text count = msg_text(static_cast<Real>(hits.count()));
  const Text date = io.clock.date_text();
  const Text time = io.clock.time_text();
  const Text no_hold = verdict.no_hold_entry.empty()
                           ? Text()
                           : no_hold_line(settings_.run_mode, verdict.no_hold_entry);
  const BlockParts parts{.msg_text = bulletin.msg_text.view(),
                         .count = count.view(),
                         .date = date.view(),
                         .time = time.view(),
                         .key = bulletin.key.view(),
                         .entries = hits.entries,
                         .no_hold_line = no_hold.view(),
                         .message_changed = verdict.message_changed};
  BlockLength length;
  lay_out_block(length, parts);
  const Text block = Text::written(length.length(), [&](char* at) {
    BlockWriter out(at);
    lay_out_block(out, parts);
    return out.written();
  });
  if (settings_.dry_run) {
    show_block(io, block.view(), hits);
    return;
  }
  io.file_in_use.set(file_name::kReport);
  io.files.write(channel::kReport, block);
  io.files.flush(channel::kReport);
  ++blocks_written_;
}

void Report::close(Io& io) {
  if (!open_) return;
  io.file_in_use.set(file_name::kReport);
  if (blocks_written_ > 0) io.files.sync(channel::kReport);
  io.files.close(channel::kReport);
}

// TWINEX.OUT is no longer the report the draft began as: the host took it, or it changed. The
// draft is made again from what is there now, so that no block the host has taken is written
// again, followed by this run's own blocks.
bool Report::kept_report_moved(const std::optional<FileInfo>& now) const {
  if (!keeps_old_) return false;
  return !now || now->volume != old_.volume || now->file_id != old_.file_id ||
         now->size != old_.size;
}

// The report as it is now is copied into the new draft a part at a time, however large the host
// let it grow; only this run's own blocks are held in memory.
void Report::make_draft_again(Io& io, const std::optional<FileInfo>& now) {
  const std::string own = own_blocks(io);
  open_draft(io.files, channel::kReport, file_name::kReportDraft, file_name::kReport);
  try {
    bool copied = false;
    if (holds_blocks(now)) {
      read_report(io, [&](std::string_view part) {
        io.files.write(channel::kReport, Text(part));
        copied = copied || !part.empty();
      });
    }
    if (!copied) io.files.write(channel::kReport, header());
    for (std::size_t at = 0; at < own.size(); at += kMaxTextLength) {
      io.files.write(channel::kReport, Text(std::string_view(own).substr(at, kMaxTextLength)));
    }
  } catch (...) {
    discard_draft(io.files, channel::kReport, file_name::kReportDraft);
    throw;
  }
  publish_draft(io.files, channel::kReport, file_name::kReportDraft, file_name::kReport);
}

void Report::publish(Io& io) {
  if (!open_ || blocks_written_ == 0) return;
  io.file_in_use.set(file_name::kReport);
  io.files.close(channel::kReport);
  const std::optional<FileInfo> now = report_now(io);
  if (kept_report_moved(now)) {
    make_draft_again(io, now);
  } else {
    const long uncollected = uncollected_blocks(io);
    io.files.replace(file_name::kReportDraft, file_name::kReport);
    tell_uncollected(io, uncollected, "replaced by this run's report");
  }
  open_ = false;
  published_ = true;
}

void Report::finish(Io& io) {
  if (settings_.dry_run) return;
  io.file_in_use.set(file_name::kReport);
  if (open_) {
    discard_draft(io.files, channel::kReport, file_name::kReportDraft);
    open_ = false;
    if (!keeps_old_ && io.files.exists(file_name::kReport)) {
      const long uncollected = uncollected_blocks(io);
      try {
        io.files.remove(file_name::kReport);
        tell_uncollected(io, uncollected, "removed");
      } catch (const RunError& e) {
        if (e.number() != err::kFileNotFound) throw;  // the host took it in meanwhile
      }
    }
  }
  io.files.close_all();
}

bool Report::save_after_failure(Io& io) {
  if (!open_) return false;
  bool in_place = false;
  try {
    if (blocks_written_ > 0) {
      if (io.files.is_open(channel::kReport)) io.files.sync(channel::kReport);
      publish(io);
      io.files.sync_directory_holding(file_name::kReport);
      in_place = true;
    }
  } catch (...) {
    // The run is ending on a failure already; its blocks are reported again by the next run.
  }
  discard(io);
  return in_place;
}

void Report::discard(Io& io) {
  if (!open_) return;
  discard_draft(io.files, channel::kReport, file_name::kReportDraft);
  open_ = false;
}

long report_block_count(std::string_view report) {
  long count = 0;
  for (std::size_t at = report.find(kBlockStart); at != std::string_view::npos;
       at = report.find(kBlockStart, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace twinex
