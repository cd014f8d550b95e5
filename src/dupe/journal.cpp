#include "dupe/journal.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "dupe/history.hpp"
#include "index/checkpoint.hpp"
#include "index/hold.hpp"
#include "index/scan.hpp"
#include "prim/draft.hpp"
#include "prim/error.hpp"
#include "prim/io.hpp"

namespace twinex {

namespace {
const std::string kCrLf = "\r\n";
const std::string kMagic = "TWINEX JOURNAL";

// The journal is read whole, into room of its own length, once its length shows it may be one.
std::string read_whole(Io& io, const Text& name) {
  io.files.open(name, channel::kConfig, OpenMode::kBinary);
  const int64_t size = io.files.length(channel::kConfig);
  if (size > static_cast<int64_t>(kMostJournalBytes)) {
    refuse(err::kIllegalCall, "read", name.view(),
           std::to_string(size) + " bytes, more than the " + std::to_string(kMostJournalBytes) +
               " of the largest journal a run writes: not left by a run of this program");
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size) + 1);  // read_rest reads one byte past it
  io.files.read_rest(channel::kConfig, bytes);
  io.files.close(channel::kConfig);
  return bytes;
}

// A history file in a journal that a run could not read (an older run's rotation could leave
// one a line too long) is written with its newest lines that fit, as a run mends a file it reads.
std::string readable_bytes(Io& io, const Journal::File& file) {
  std::string bytes = file.bytes;
  const Mended mended = fit_to_text_limit(bytes);
  if (mended.bytes > 0) {
    io.screen.report_warning(Text("twinex: " + file_name::kJournal.str() + ": its " +
                                  file.name.str() + " of " + std::to_string(file.bytes.size()) +
                                  " bytes is more than the " + std::to_string(kMaxTextLength) +
                                  " a run reads: written without its oldest " +
                                  std::to_string(mended.lines) + " line(s)"));
  }
  return bytes;
}

// After the commit point, in this order: the holds (the index synced), each
// history file and LAST.DUP replaced (each draft synced before its rename), one sync of the
// directory after the last rename, and that before the journal goes. A power loss at any moment
// leaves the journal to finish the work from, and finishing it again is the same as finishing it
// once. The journal's removal itself need not be durable for the same reason: a journal that
// comes back is finished again.
long apply_journal(const Text& index_path, Io& io, const Journal& journal, const HoldPlan& holds) {
  const long not_made = write_planned_holds(index_path, io, holds);
  for (const Journal::File& file : journal.files) {
    io.file_in_use.set(file.name);
    if (file.present) {
      replace_through_draft(io.files, channel::kHistory, file_name::kHistoryDraft, file.name,
                            readable_bytes(io, file));
    } else if (io.files.exists(file.name)) {
      io.files.remove(file.name);
    }
  }
  write_checkpoint(io, journal.checkpoint_line);
  io.files.sync_directory_holding(file_name::kCheckpoint);
  io.file_in_use.set(file_name::kJournal);
  io.files.remove(file_name::kJournal);
  return not_made;
}

Journal journal_for(const RunCommit& commit) {
  Journal journal;
  journal.checkpoint_line = checkpoint_line(commit.new_checkpoint);
  for (const auto& file : commit.history.changed_files()) {
    journal.files.push_back(Journal::File{file_name::kHistory[static_cast<std::size_t>(file.index)],
                                          file.present, file.present ? *file.bytes : ""});
  }
  return journal;
}

// Everything the journal will replace or write must be replaceable or writable before the run's
// work is committed, so that a read-only file fails this run cleanly instead of every later one.
void check_targets(const RunCommit& commit, Io& io, const Journal& journal) {
  if (!commit.holds.empty()) {
    // Kept open for the holds after the commit.
    open_index_for_holds(commit.index_path, io);
    io.files.check_writable(channel::kIndex);
  }
  for (const Journal::File& file : journal.files) {
    io.file_in_use.set(file.name);
    io.files.check_replaceable(file.name);
  }
  io.file_in_use.set(file_name::kCheckpoint);
  io.files.check_replaceable(file_name::kCheckpoint);
  // A directory at a draft's name would stop the replacements after the commit point, in this
  // run and in every later one. Each draft is named by the file it stands for.
  const std::pair<Text, Text> drafts[] = {
      {file_name::kJournalDraft, file_name::kJournal},
      {file_name::kHistoryDraft,
       journal.files.empty() ? file_name::kHistory.back() : journal.files.front().name},
      {file_name::kCheckpointDraft, file_name::kCheckpoint}};
  for (const auto& [draft, target] : drafts) {
    io.file_in_use.set(target);
    io.files.check_draft_name(draft);
  }
}

// The commit point: once the journal's name is on the disk, the run's work stands. When the run
// renamed its report over TWINEX.OUT, the directory is synced after the journal's draft and before
// its rename: a file system may keep the journal's new name and lose the report's, made just
// before and not synced yet, and the run would then stand without its report.
void write_journal_bytes(Io& io, const Journal& journal, const HoldPlan& holds);

void write_journal(const RunCommit& commit, Io& io, const Journal& journal) {
  io.file_in_use.set(file_name::kJournal);
  if (commit.holds.size() > kMostHolds) {
    refuse(err::kOutOfMemory, "write", file_name::kJournal.view(),
           "more holds than one run can make (" + std::to_string(kMostHolds) + ")");
  }
  const auto write_bytes = [&] { write_journal_bytes(io, journal, commit.holds); };
  replace_through_draft(
      io.files, channel::kHistory, file_name::kJournalDraft, file_name::kJournal, write_bytes,
      commit.report_published ? NamesBefore::kNamesFirst : NamesBefore::kMayFollow);
  io.files.sync_directory_holding(file_name::kJournal);
}

// A piece of a damaged journal as the operator is told it: short, whatever it holds.
std::string shown(std::string_view bytes) {
  constexpr std::size_t kShown = 24;
  return bytes.size() <= kShown ? std::string(bytes) : std::string(bytes.substr(0, kShown)) + "...";
}

const std::string kHolds = "HOLDS";
const std::string kEnd = "END\r\n";

bool is_number(std::string_view digits, std::size_t most) {
  return !digits.empty() && digits.size() <= most &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::size_t kRecordDigits = 10;
constexpr std::size_t kNumberDigits = 5;
constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kBytesDigits = 6;

uint64_t bytes_value(const std::array<unsigned char, 3>& bytes) {
  return uint64_t{bytes[0]} << 16 | uint64_t{bytes[1]} << 8 | bytes[2];
}

// Puts value's last `width` digits in the given base at `at`, leading zeros included; returns
// the place after them.
template <unsigned kBase>
char* put_digits(char* at, uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0; value /= kBase) at[i] = "0123456789abcdef"[value % kBase];
  return at + width;
}

// One hold entry, a line of kHoldEntryBytes, put straight into its place.
void append_hold_entry(std::string& out, const PlannedHold& hold) {
  const std::size_t from = out.size();
  out.resize(from + kHoldEntryBytes);
  char* at = out.data() + from;
  at = put_digits<10>(at, hold.record_number, kRecordDigits);
  *at++ = ' ';
  at = put_digits<10>(at, hold.message_number, kNumberDigits);
  *at++ = ' ';
  at = put_digits<16>(at, hold.hash, kHashDigits);
  *at++ = ' ';
  at = put_digits<16>(at, bytes_value(hold.old_bytes), kBytesDigits);
  *at++ = ' ';
  at = put_digits<16>(at, bytes_value(hold.new_bytes), kBytesDigits);
  *at++ = '\r';
  *at = '\n';
}

std::string holds_head(std::size_t holds) {
  return kHolds + " " + std::to_string(holds * kHoldEntryBytes) + kCrLf;
}

struct Section {
  std::string name;
  bool present = false;
  std::size_t length = 0;
};

// Reads "NAME n" or "NAME -" and the n bytes after it. A journal that does not read so is
// refused naming the section and the byte where it parts from its form.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::string line(std::string_view what) {
    const std::size_t end = bytes_.find(kCrLf, at_);
    if (end == std::string_view::npos) fail(std::string(what) + " has no line end");
    std::string out(bytes_.substr(at_, end - at_));
    at_ = end + kCrLf.size();
    return out;
  }
  std::string take(const Section& s) {
    if (bytes_.size() - at_ < s.length) {
      fail("section " + shown(s.name) + " is cut short: " + std::to_string(s.length) +
           " bytes wanted, " + std::to_string(bytes_.size() - at_) + " left");
    }
    std::string out(bytes_.substr(at_, s.length));
    at_ += s.length;
    return out;
  }
  // The head line just read: a name, a space, and a length or "-".
  Section section(const std::string& head) {
    const std::size_t space = head.find(' ');
    if (space == std::string::npos)
      fail_at_line("section head '" + shown(head) + "' has no length", head);
    Section s{head.substr(0, space), head.substr(space + 1) != "-", 0};
    if (s.present) s.length = length_after(head, s.name + " ");
    return s;
  }
  // The length that ends a head line after its prefix.
  std::size_t length_after(const std::string& head, const std::string& prefix) const {
    const std::string digits = head.substr(prefix.size());
    if (!is_number(digits, 9)) {
      fail_at_line("section " + shown(head.substr(0, prefix.size() - 1)) + " has the length '" +
                       shown(digits) + "'",
                   head);
    }
    return std::stoul(digits);
  }
  bool done() const { return at_ == bytes_.size(); }
  [[noreturn]] void fail(const std::string& what) const { fail_at(what, at_); }
  // A fault in the line just read: its place is the start of that line.
  [[noreturn]] void fail_at_line(const std::string& what, const std::string& line) const {
    fail_at(what, at_ - line.size() - kCrLf.size());
  }

 private:
  [[noreturn]] static void fail_at(const std::string& what, std::size_t at) {
    refuse(err::kPastEnd, "read", file_name::kJournal.view(),
           "damaged: " + what + " (byte " + std::to_string(at) + ")");
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The value of a field of digits in the given base, or nothing when the field is not of them.
std::optional<uint64_t> field_value(std::string_view field, int base) {
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : field) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

std::array<unsigned char, 3> bytes_of(uint64_t value) {
  return {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value)};
}

// The entries of a HOLDS section.
void decode_hold_entries(const Reader& in, std::string_view bytes, HoldPlan& holds) {
  if (bytes.size() % kHoldEntryBytes != 0 || bytes.size() / kHoldEntryBytes > kMostHolds) {
    in.fail("the holds are not whole entries of " + std::to_string(kHoldEntryBytes) + " bytes");
  }
  for (std::size_t at = 0; at < bytes.size(); at += kHoldEntryBytes) {
    const std::string_view entry = bytes.substr(at, kHoldEntryBytes);
    const std::string where = "hold entry " + std::to_string(at / kHoldEntryBytes + 1);
    std::size_t pos = 0;
    auto field = [&](std::size_t width, int base, std::string_view after) {
      const auto value = field_value(entry.substr(pos, width), base);
      if (!value || entry.substr(pos + width, after.size()) != after) {
        in.fail(where + " is damaged");
      }
      pos += width + after.size();
      return *value;
    };
    PlannedHold hold;
    const uint64_t record = field(kRecordDigits, 10, " ");
    const uint64_t message = field(kNumberDigits, 10, " ");
    hold.hash = field(kHashDigits, 16, " ");
    hold.old_bytes = bytes_of(field(kBytesDigits, 16, " "));
    hold.new_bytes = bytes_of(field(kBytesDigits, 16, kCrLf));
    if (record < 2 || record > UINT32_MAX || message > kHighestMessageNumber) {
      in.fail(where + " is damaged");
    }
    hold.record_number = static_cast<std::uint32_t>(record);
    hold.message_number = static_cast<std::uint16_t>(message);
    holds.push_back(hold);
  }
}

// The journal's bytes in order, each piece handed to put as it is made.
template <typename Put>
void emit_journal(const Journal& journal, const HoldPlan& holds, Put&& put) {
  put(kMagic + kCrLf);
  put(std::string(file_name::kCheckpoint.view()) + " " +
      std::to_string(journal.checkpoint_line.size()) + kCrLf);
  put(journal.checkpoint_line.view());
  for (const Journal::File& file : journal.files) {
    put(std::string(file.name.view()) +
        (file.present ? " " + std::to_string(file.bytes.size()) : std::string(" -")) + kCrLf);
    put(file.bytes);
  }
  if (!holds.empty()) {
    std::string part = holds_head(holds.size());
    part.reserve(kMaxTextLength);
    for (const PlannedHold& hold : holds) {
      if (part.size() + kHoldEntryBytes > kMaxTextLength) {
        put(part);
        part.clear();
      }
      append_hold_entry(part, hold);
    }
    put(part);
  }
  put(kEnd);
}

// The journal's bytes to its draft a piece at a time, handed to the file every kJournalPiece
// bytes: however many holds a run makes and however long its history files, no more than about
// that much of the journal is in memory at once, and a large journal takes a few writes.
constexpr std::size_t kJournalPiece = std::size_t{64} * 1024;

class JournalWriter {
 public:
  explicit JournalWriter(Io& io) : io_(io) {}
  void put(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kMaxTextLength) {
      const std::string_view piece = bytes.substr(at, kMaxTextLength);
      io_.files.write(channel::kHistory, Text(piece));
      unflushed_ += piece.size();
      if (unflushed_ >= kJournalPiece) {
        io_.files.flush(channel::kHistory);
        unflushed_ = 0;
      }
    }
  }

 private:
  Io& io_;
  std::size_t unflushed_ = 0;
};

void write_journal_bytes(Io& io, const Journal& journal, const HoldPlan& holds) {
  JournalWriter out(io);
  emit_journal(journal, holds, [&](std::string_view bytes) { out.put(bytes); });
}
}  // namespace

std::string encode_journal(const Journal& journal) {
  std::string out;
  emit_journal(journal, journal.holds, [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

Journal decode_journal(std::string_view bytes) {
  Reader in(bytes);
  const std::string magic = in.line("the first line");
  if (magic != kMagic) in.fail_at_line("the first line is not '" + kMagic + "'", magic);
  const std::string checkpoint_head = in.line("the checkpoint's head");
  const Section checkpoint = in.section(checkpoint_head);
  if (checkpoint.name != file_name::kCheckpoint.view() || !checkpoint.present) {
    in.fail_at_line("the second line is not the checkpoint's head", checkpoint_head);
  }
  Journal journal;
  journal.checkpoint_line = Text(in.take(checkpoint));
  for (std::string head = in.line("a section head"); head != "END";
       head = in.line("a section head")) {
    const Section s = in.section(head);
    if (s.name == kHolds && s.present) {
      decode_hold_entries(in, in.take(s), journal.holds);
      continue;
    }
    const auto& names = file_name::kHistory;
    if (std::none_of(names.begin(), names.end(),
                     [&](const Text& n) { return n.view() == s.name; })) {
      in.fail_at_line("section '" + shown(s.name) + "' is no history file", head);
    }
    journal.files.push_back(Journal::File{Text(s.name), s.present, in.take(s)});
  }
  if (!in.done()) in.fail("bytes after END");
  return journal;
}

HoldsWritten commit_run(const RunCommit& commit, Io& io) {
  const Journal journal = journal_for(commit);
  if (!commit.history.changed() && commit.holds.empty() && !commit.report_published) {
    // Without a journal the checkpoint is the commit point: nothing else is to change.
    write_checkpoint(io, journal.checkpoint_line);
    io.files.sync_directory_holding(file_name::kCheckpoint);
    return {};
  }
  check_targets(commit, io, journal);
  write_journal(commit, io, journal);
  const long not_made = apply_journal(commit.index_path, io, journal, commit.holds);
  return {static_cast<long>(commit.holds.size()) - not_made, not_made};
}

const Journal::File* pending_file(const Journal* pending, const Text& name) {
  if (pending == nullptr) return nullptr;
  for (const Journal::File& file : pending->files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

EarlierCommit finish_unfinished_commit(const Text& index_path, Io& io, bool dry_run) {
  io.file_in_use.set(file_name::kJournal);
  if (!io.files.exists(file_name::kJournal)) return {};
  Journal journal = decode_journal(read_whole(io, file_name::kJournal));
  if (dry_run) return {true, std::move(journal)};
  apply_journal(index_path, io, journal, journal.holds);
  return {true, std::nullopt};
}

}  // namespace twinex
