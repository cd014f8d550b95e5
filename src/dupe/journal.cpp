#include "dupe/journal.hpp"

#include <algorithm>
#include <utility>

#include "dupe/history.hpp"
#include "index/checkpoint.hpp"
#include "prim/draft.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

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
  bytes.reserve(static_cast<std::size_t>(size));
  io.files.read_parts(channel::kConfig, [&](std::string_view part) { bytes.append(part); });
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
                            readable_bytes(io, file));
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
  // A directory at a draft's name would stop the replacements after the commit point, in this
  // run and in every later one. Each draft is named by the file it stands for.
  const std::pair<Text, Text> drafts[] = {
      {file_name::kJournalDraft, file_name::kJournal},
      {file_name::kHistoryDraft,
       journal.files.empty() ? file_name::kHistory.back() : journal.files.front().name},
      {file_name::kCheckpointDraft, file_name::kCheckpoint}};
  for (const auto& [draft, target] : drafts) {
    st.last_file = target;
    io.files.check_draft_name(draft);
  }
}

// The commit point: once the journal's name is on the disk, the run's work stands. The sync of the
// directory that makes it so also makes the report renamed just before it durable.
void write_journal(RunState& st, Io& io, const Journal& journal) {
  st.last_file = file_name::kJournal;
  replace_through_draft(io.files, channel::kHistory, file_name::kJournalDraft, file_name::kJournal,
                        encode_journal(journal));
  io.files.sync_directory_holding(file_name::kJournal);
}

// A piece of a damaged journal as the operator is told it: short, whatever it holds.
std::string shown(std::string_view bytes) {
  constexpr std::size_t kShown = 24;
  return bytes.size() <= kShown ? std::string(bytes) : std::string(bytes.substr(0, kShown)) + "...";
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
    if (s.present) {
      const std::string digits = head.substr(space + 1);
      if (digits.empty() || digits.size() > 9 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail_at_line("section " + shown(s.name) + " has the length '" + shown(digits) + "'", head);
      }
      s.length = std::stoul(digits);
    }
    return s;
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
