#include "dupe/journal.hpp"

#include <algorithm>

#include "index/checkpoint.hpp"
#include "prim/draft.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
const std::string kCrLf = "\r\n";
const std::string kMagic = "TWINEX JOURNAL";

std::string read_whole(Io& io, const Text& name) {
  io.files.open(name, channel::kConfig, OpenMode::kBinary);
  std::string bytes;
  for (Text part = io.files.read_bytes(channel::kConfig, static_cast<long>(kMaxTextLength));
       !part.empty();
       part = io.files.read_bytes(channel::kConfig, static_cast<long>(kMaxTextLength))) {
    bytes.append(part.view());
  }
  io.files.close(channel::kConfig);
  return bytes;
}

// Each replacement is synced before its rename; the renames and removals reach the disk together,
// with one sync of the directory after the last of them, and that before the journal goes: a
// power loss at any moment leaves the journal to finish the work from, and finishing it again is
// the same as finishing it once. The journal's removal itself need not be durable for the same
// reason: a journal that comes back is finished again.
void apply_journal(RunState& st, Io& io, const Journal& journal) {
  for (const Journal::File& file : journal.files) {
    st.last_file = file.name;
    if (file.present) {
      replace_through_draft(io.files, channel::kHistory, file_name::kHistoryDraft, file.name,
                            file.bytes);
    } else if (io.files.exists(file.name)) {
      io.files.remove(file.name);
    }
  }
  write_checkpoint(st, io, journal.checkpoint_line);
  io.files.sync_directory_holding(file_name::kCheckpoint);
  st.last_file = file_name::kJournal;
  io.files.remove(file_name::kJournal);
}

Journal journal_for(const RunState& st) {
  Journal journal;
  journal.checkpoint_line = checkpoint_line(st);
  for (const auto& file : st.history.changed_files()) {
    journal.files.push_back(Journal::File{file_name::kHistory[static_cast<std::size_t>(file.index)],
                                          file.present, file.present ? *file.bytes : ""});
  }
  return journal;
}

// Everything the journal will replace must be replaceable before the run's work is committed, so
// that a read-only file fails this run cleanly instead of every later one.
void check_targets(RunState& st, Io& io, const Journal& journal) {
  for (const Journal::File& file : journal.files) {
    st.last_file = file.name;
    io.files.check_replaceable(file.name);
  }
  st.last_file = file_name::kCheckpoint;
  io.files.check_replaceable(file_name::kCheckpoint);
}

// The commit point: once the journal's name is on the disk, the run's work stands. The sync of the
// directory that makes it so also makes the report renamed just before it durable.
void write_journal(RunState& st, Io& io, const Journal& journal) {
  st.last_file = file_name::kJournal;
  replace_through_draft(io.files, channel::kHistory, file_name::kJournalDraft, file_name::kJournal,
                        encode_journal(journal));
  io.files.sync_directory_holding(file_name::kJournal);
}

// Reads "NAME n" or "NAME -" and the n bytes after it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::string line() {
    const std::size_t end = bytes_.find(kCrLf, at_);
    if (end == std::string_view::npos) raise_error(err::kPastEnd);
    std::string out(bytes_.substr(at_, end - at_));
    at_ = end + kCrLf.size();
    return out;
  }
  std::string take(std::size_t n) {
    if (bytes_.size() - at_ < n) raise_error(err::kPastEnd);
    std::string out(bytes_.substr(at_, n));
    at_ += n;
    return out;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct Section {
  std::string name;
  bool present = false;
  std::size_t length = 0;
};

Section section(const std::string& head) {
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) raise_error(err::kPastEnd);
  Section s{head.substr(0, space), head.substr(space + 1) != "-", 0};
  if (s.present) {
    const std::string digits = head.substr(space + 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      raise_error(err::kPastEnd);
    }
    s.length = std::stoul(digits);
  }
  return s;
}
}  // namespace

std::string encode_journal(const Journal& journal) {
  std::string out = kMagic + kCrLf;
  out += std::string(file_name::kCheckpoint.view()) + " " +
         std::to_string(journal.checkpoint_line.size()) + kCrLf;
  out.append(journal.checkpoint_line.view());
  for (const Journal::File& file : journal.files) {
    out.append(file.name.view());
    out += file.present ? " " + std::to_string(file.bytes.size()) + kCrLf : " -" + kCrLf;
    out += file.bytes;
  }
  return out + "END" + kCrLf;
}

Journal decode_journal(std::string_view bytes) {
  Reader in(bytes);
  if (in.line() != kMagic) raise_error(err::kPastEnd);
  const Section checkpoint = section(in.line());
  if (checkpoint.name != file_name::kCheckpoint.view() || !checkpoint.present)
    raise_error(err::kPastEnd);
  Journal journal;
  journal.checkpoint_line = Text(in.take(checkpoint.length));
  for (std::string head = in.line(); head != "END"; head = in.line()) {
    const Section s = section(head);
    const auto& names = file_name::kHistory;
    if (std::none_of(names.begin(), names.end(),
                     [&](const Text& n) { return n.view() == s.name; })) {
      raise_error(err::kPastEnd);
    }
    journal.files.push_back(Journal::File{Text(s.name), s.present, in.take(s.length)});
  }
  if (!in.done()) raise_error(err::kPastEnd);
  return journal;
}

void commit_run(RunState& st, Io& io) {
  if (!st.history.changed()) {
    // Without a journal the checkpoint is the commit point; its directory's sync covers a report
    // renamed before it.
    write_checkpoint(st, io, checkpoint_line(st));
    io.files.sync_directory_holding(file_name::kCheckpoint);
    return;
  }
  const Journal journal = journal_for(st);
  check_targets(st, io, journal);
  write_journal(st, io, journal);
  apply_journal(st, io, journal);
}

void finish_unfinished_commit(RunState& st, Io& io) {
  st.last_file = file_name::kJournal;
  if (!io.files.exists(file_name::kJournal)) return;
  Journal journal = decode_journal(read_whole(io, file_name::kJournal));
  st.finished_earlier_run = true;
  if (st.dry_run) {
    st.pending_journal = std::move(journal);
    return;
  }
  apply_journal(st, io, journal);
}

const Journal::File* pending_file(const RunState& st, const Text& name) {
  if (!st.pending_journal) return nullptr;
  for (const Journal::File& file : st.pending_journal->files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace twinex
