#include "dupe/history.hpp"

#include <algorithm>
#include <cstring>

#include "dupe/journal.hpp"
#include "prim/error.hpp"
#include "prim/io.hpp"

namespace twinex {

namespace {
// A history file is searched as one text: one longer than a text may be cannot be.
[[noreturn]] void refuse_too_long(const Text& name, int64_t size) {
  refuse(err::kIllegalCall, "read", name.view(),
         std::to_string(size) + " bytes, more than the " + std::to_string(kMaxTextLength) +
             " a history file may hold");
}
}  // namespace

namespace {
constexpr std::size_t kEntryWidth = 5;  // the number field in front of each key
constexpr std::size_t kNewestReserve = kMaxTextLength + 256;

// The stored line a hit was found in, from its number field to its line break, for the operator
// to see what matched: a key also matches a longer stored key that begins with it.
Text stored_line(const std::string& bytes, std::size_t from) {
  const std::size_t end = bytes.find("\r\n", from);
  return Text(std::string_view(bytes).substr(from, end == std::string::npos ? end : end - from));
}
}  // namespace

Mended fit_to_text_limit(std::string& bytes) {
  if (bytes.size() <= kMaxTextLength) return {};
  // The first line kept starts after a CR LF, no earlier than the limit allows.
  const std::size_t earliest = bytes.size() - kMaxTextLength;
  const std::size_t end = bytes.find("\r\n", earliest - std::min<std::size_t>(earliest, 2));
  const std::size_t keep_from = end == std::string::npos ? bytes.size() : end + 2;
  Mended mended{0, keep_from};
  for (std::size_t at = bytes.find("\r\n"); at < keep_from; at = bytes.find("\r\n", at + 2)) {
    ++mended.lines;
  }
  if (!std::string_view(bytes).substr(0, keep_from).ends_with("\r\n")) ++mended.lines;
  bytes.erase(0, keep_from);
  return mended;
}

namespace {
// The operator is told what a file too long to read has lost, and when it is written so.
void tell_mended(bool dry_run, Io& io, const Text& name, std::size_t size, const Mended& mended) {
  io.screen.report_warning(
      Text("twinex: " + name.str() + ": " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxTextLength) + " a run reads of a history file: its oldest " +
           std::to_string(mended.lines) + " line(s), " + std::to_string(mended.bytes) +
           " bytes, left out" +
           (dry_run ? " (a run writes it without them)" : " and the file written without them")));
}
}  // namespace

std::size_t history_line_length(const Text& key) {
  return kEntryWidth + key.size() + 2;
}

namespace {
// The rotations that recording the newest `count` of these lines, oldest first, makes in an
// empty history.
int rotations_from_empty(std::span<const std::size_t> lengths_newest_first, std::size_t count) {
  int rotations = 0;
  std::size_t newest = 0;
  for (std::size_t i = count; i-- > 0;) {
    newest += lengths_newest_first[i];
    if (newest > static_cast<std::size_t>(kRotateAbove)) {
      ++rotations;
      newest = 0;
    }
  }
  return rotations;
}
}  // namespace

// Starting from no files, the first four rotations move only files that were never there out of
// TWINEX.D1; the fifth would drop the oldest lines. One more older line never takes fewer
// rotations (each file fills up no later), so the most that fit is found by halving.
std::size_t lines_kept_from_empty(std::span<const std::size_t> lengths_newest_first) {
  std::size_t fits = 0;
  std::size_t fails = lengths_newest_first.size() + 1;
  while (fails - fits > 1) {
    const std::size_t mid = fits + (fails - fits) / 2;
    if (rotations_from_empty(lengths_newest_first, mid) < kHistoryFiles) {
      fits = mid;
    } else {
      fails = mid;
    }
  }
  return fits;
}

// ---------------------------------------------------------------------------------------------
// HistoryView

namespace {
// The length of the shortest key among the lines of a file that end with a CR LF; breaks gets
// where each CR LF stands, for the index to enter the lines by.
std::size_t shortest_key_line(std::string_view bytes, std::vector<uint16_t>& breaks) {
  std::size_t shortest = kNoLineBreak;
  // A file longer than the index's offsets (never one read) is entered by searching it.
  const bool note = bytes.size() <= LineIndex::kWidestOffset;
  if (note) breaks.reserve(bytes.size() / 16);
  for (std::size_t from = 0;;) {
    const std::size_t end = line_break_at(bytes, from);
    if (end == kNoLineBreak) return shortest;
    if (note) breaks.push_back(static_cast<uint16_t>(end));
    if (end >= from + kEntryWidth) shortest = std::min(shortest, end - from - kEntryWidth);
    from = end + 2;
  }
}
}  // namespace

void HistoryView::load(Io& io, HistoryReading reading, const Text& first_key) {
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const Text& name = file_name::kHistory[static_cast<std::size_t>(i)];
    File& file = files_[static_cast<std::size_t>(i)];
    io.file_in_use.set(name);
    file.read_as = i;
    if (const Journal::File* pending = pending_file(reading.pending, name)) {
      file.present = pending->present;
      file.bytes = pending->bytes;
    } else if (io.files.exists(name)) {
      read_file(io, name, file);
    }
    const std::size_t size = file.bytes.size();
    const Mended mended = fit_to_text_limit(file.bytes);
    if (mended.bytes > 0) {
      file.mended = true;
      tell_mended(reading.dry_run, io, name, size, mended);
    }
    file.bytes_read = file.bytes.size();
  }
  // The newest file grows for the whole run: room for it up to the rotation, once.
  files_[kHistoryFiles - 1].bytes.reserve(kNewestReserve);
  // The keys to come are of the lengths the host's keys have had: entered from the shortest one
  // stored (or this first key, when shorter), a later key seldom has the files entered again.
  std::size_t shortest = first_key.size();
  FileBreaks breaks;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    shortest = std::min(shortest, shortest_key_line(files_[i].bytes, breaks[i]));
  }
  enter_files(std::clamp(shortest, LineIndex::kShortest, LineIndex::kLongest), &breaks);
  note_older_files();
  loaded_ = true;
}

// A file longer than any history file could be is refused from its length, unread.
void HistoryView::read_file(Io& io, const Text& name, File& file) {
  io.files.open(name, channel::kHistory, OpenMode::kBinary);
  const int64_t size = io.files.length(channel::kHistory);
  if (size > static_cast<int64_t>(kMostMendedHistoryBytes)) {
    refuse(err::kIllegalCall, "read", name.view(),
           std::to_string(size) + " bytes, far more than the " + std::to_string(kMaxTextLength) +
               " a history file holds: not one of this program's; move it away");
  }
  file.bytes.reserve(static_cast<std::size_t>(size) + 1);  // read_rest reads one byte past it
  io.files.read_rest(channel::kHistory, file.bytes);
  io.files.close(channel::kHistory);
  file.present = true;
}

// Every line of the files in view, entered from the shortest length on, and up to the longest
// length the oldest of them show is worth entering; by where their CR LFs stand, when the files
// are as they were read and that is known.
void HistoryView::enter_files(std::size_t shortest, const FileBreaks* breaks) {
  lines_.reset(shortest);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    File& file = files_[i];
    file.first_entry = lines_.next_entry();
    file.entered = LineIndex::Progress{};
    lines_.add(
        file.bytes, file.entered,
        breaks != nullptr ? std::span<const uint16_t>((*breaks)[i]) : std::span<const uint16_t>());
  }
  lines_.settle();
}

// A key shorter than the index's shortest string, or with a CR LF in it, is looked for at every
// line start of each file in turn.
void HistoryView::find_anywhere(std::string_view key) {
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const std::string_view bytes = files_[static_cast<std::size_t>(i)].bytes;
    for (std::size_t at = LineIndex::kNumberField; at + key.size() <= bytes.size();) {
      if (bytes.compare(at, key.size(), key) == 0) matches_.push_back(Match{i, at});
      // The next line start's CR LF comes after the one of this line start.
      const std::size_t next = line_break_at(bytes, at < 7 ? 0 : at - 6);
      if (next == kNoLineBreak) break;
      at = next + 2 + LineIndex::kNumberField;
    }
  }
}

// The steps of a search and record that every record takes (search, find, record) are made
// inline in search_and_record: as calls of their own, the registers each one saved and restored
// cost some 70 instructions a record.
//
// Every occurrence of the key starts a key line, and every line start is entered under every
// fourth length of its first bytes: the chain of the key's first bytes, as many as it is looked
// up under, holds them all. It runs
// newest first, through the files from TWINEX.D5 down; each file's matches are then put in file
// order (a line entered further as its file grew stands later in the chain than lines after it).
[[gnu::always_inline]] inline void HistoryView::find(std::string_view key, bool key_has_cr) {
  key_hashes_.count = 0;
  if (key.size() < LineIndex::kShortest ||
      (key_has_cr && key.find("\r\n") != std::string_view::npos)) {
    find_anywhere(key);
    return;
  }
  if (key.size() < lines_.shortest()) enter_files(key.size());
  lines_.hash_key(key.data(), key.size(), key_hashes_);
  const std::size_t length = key_hashes_.length();
  const LineIndex::Hash h = key_hashes_.last();
  int file = kHistoryFiles - 1;
  std::size_t segment = 0;  // where the current file's matches begin in matches_
  const uint32_t tail = LineIndex::tail_of(key.data() + length, key.size() - length);
  lines_.each_start(h, length, tail, [&](LineIndex::Entry e, std::size_t start) {
    while (file > 0 && e < files_[static_cast<std::size_t>(file)].first_entry) {
      if (matches_.size() - segment > 1) in_file_order(segment);
      segment = matches_.size();
      --file;
    }
    const std::string_view bytes = files_[static_cast<std::size_t>(file)].bytes;
    if (bytes.compare(start, key.size(), key) == 0) matches_.push_back(Match{file, start});
  });
  if (matches_.size() - segment > 1) in_file_order(segment);
}

void HistoryView::in_file_order(std::size_t from) {
  std::sort(matches_.begin() + static_cast<std::ptrdiff_t>(from), matches_.end(),
            [](const Match& a, const Match& b) { return a.start < b.start; });
}

void HistoryView::take_hit(const Match& m, const Text& msg_text, bool with_lines, HitList& hits,
                           bool& own_line_seen) const {
  // The entry: the number field in front, leading spaces removed.
  const File& file = files_[static_cast<std::size_t>(m.file)];
  const std::string& bytes = file.bytes;
  std::string_view entry = std::string_view(bytes).substr(m.start - kEntryWidth, kEntryWidth);
  entry.remove_prefix(std::min(entry.find_first_not_of(' '), entry.size()));
  if (entry == msg_text.view()) {
    own_line_seen = true;  // this message's own line: a run before this one judged it
    if (tell_places_ && !hits.own_place) hits.own_place = place_of(file, m.start - kEntryWidth);
  } else if (hits.count() < kMaxHits) {
    hits.entries.emplace_back(entry);
    if (with_lines) hits.lines.push_back(stored_line(bytes, m.start - kEntryWidth));
    if (tell_places_) hits.places.push_back(place_of(file, m.start - kEntryWidth));
  } else {
    ++hits.past_limit;
  }
}

// Lines are counted by their CR LFs, as the view finds its line starts. A file only grows at its
// end, so a line among the bytes read has the number it has in the file read.
HitPlace HistoryView::place_of(const File& file, std::size_t line_start) {
  const std::string_view bytes = file.bytes;
  std::size_t line = 1;
  for (std::size_t at = bytes.find("\r\n"); at != std::string_view::npos && at + 2 <= line_start;
       at = bytes.find("\r\n", at + 2)) {
    ++line;
  }
  const bool read = line_start < file.bytes_read;
  return HitPlace{read ? file.read_as : -1, line, stored_line(file.bytes, line_start)};
}

[[gnu::always_inline]] inline void HistoryView::search(Io& io, bool dry_run, const Text& msg_text,
                                                       const Text& key, bool key_has_cr,
                                                       HitList& hits, bool& own_line_seen) {
  // Each file in turn, newest first, as if read whole again: a file grown past the longest text
  // cannot be searched. The last file named is the oldest one searched.
  const File& newest = files_[kHistoryFiles - 1];
  const int too_long =
      newest.present && newest.bytes.size() > kMaxTextLength ? kHistoryFiles - 1 : older_.too_long;
  if (too_long >= 0) {
    io.file_in_use.set(file_name::kHistory[static_cast<std::size_t>(too_long)]);
    refuse_too_long(io.file_in_use.name(),
                    static_cast<int64_t>(files_[static_cast<std::size_t>(too_long)].bytes.size()));
  }
  const int oldest = older_.oldest >= 0 ? older_.oldest : newest.present ? kHistoryFiles - 1 : -1;
  if (oldest >= 0) io.file_in_use.set(file_name::kHistory[static_cast<std::size_t>(oldest)]);
  matches_.clear();
  find(key.view(), key_has_cr);
  for (const Match& m : matches_) take_hit(m, msg_text, dry_run, hits, own_line_seen);
}

// The line is the number right-aligned in its field (its last 5 characters when longer), the
// key, CR LF, added to the newest file as it stands.
//
// A newest file that the line would take past what a run reads is rotated first: it was not
// written by a run (one rotates at a fraction of that), and no run could read it with the line.
[[gnu::always_inline]] inline void HistoryView::record(const Text& msg_text, const Text& key,
                                                       bool key_has_cr) {
  if (files_[kHistoryFiles - 1].bytes.size() + history_line_length(key) > kMaxTextLength) {
    rotate_view();
  }
  File& newest = files_[kHistoryFiles - 1];
  const std::string_view number = msg_text.view();
  const std::size_t shown = std::min(number.size(), kEntryWidth);
  newest.present = true;
  const std::size_t at = newest.bytes.size();
  newest.bytes.resize(at + kEntryWidth + key.size() + 2, ' ');
  char* const line = newest.bytes.data() + at;
  // A few bytes, one by one: cheaper than a copy of a length not known beforehand.
  for (std::size_t i = 1; i <= shown; ++i) line[kEntryWidth - i] = number[number.size() - i];
  std::memcpy(line + kEntryWidth, key.view().data(), key.size());
  line[kEntryWidth + key.size()] = '\r';
  line[kEntryWidth + key.size() + 1] = '\n';
  lines_.add_key_line(newest.bytes, newest.entered, at, key_has_cr, &key_hashes_);
  appended_ = true;
  if (static_cast<long>(newest.bytes.size()) > kRotateAbove) rotate_view();
}

// The oldest file leaves the view and every other one moves down; the new newest file's entries
// follow the old one's, in the buffer the oldest one leaves behind.
void HistoryView::rotate_view() {
  lines_.cut_below(files_[1].first_entry);
  std::rotate(files_.begin(), files_.begin() + 1, files_.end());
  File& fresh = files_[kHistoryFiles - 1];
  fresh.present = false;
  fresh.mended = false;
  fresh.read_as = -1;
  fresh.bytes_read = 0;
  fresh.bytes.clear();
  fresh.bytes.reserve(kNewestReserve);
  fresh.first_entry = lines_.next_entry();
  fresh.entered = LineIndex::Progress{};
  rotated_ = true;
  note_older_files();
}

// Only the newest file changes between rotations: what a search needs to know of the others is
// worked out once.
void HistoryView::note_older_files() {
  older_ = Older{};
  for (int i = kHistoryFiles - 2; i >= 0; --i) {
    const File& file = files_[static_cast<std::size_t>(i)];
    if (!file.present) continue;
    older_.oldest = i;
    if (older_.too_long < 0 && file.bytes.size() > kMaxTextLength) older_.too_long = i;
  }
}

bool HistoryView::changed() const {
  return appended_ || rotated_ ||
         std::any_of(files_.begin(), files_.end(), [](const File& f) { return f.mended; });
}

std::vector<HistoryView::FinalFile> HistoryView::changed_files() const {
  std::vector<FinalFile> out;
  for (int i = 0; i < kHistoryFiles; ++i) {
    const bool mended = files_[static_cast<std::size_t>(i)].mended;
    if (!rotated_ && !mended && (i != kHistoryFiles - 1 || !appended_)) continue;
    const File& file = files_[static_cast<std::size_t>(i)];
    out.push_back(FinalFile{i, file.present, &file.bytes});
  }
  return out;
}

HitList HistoryView::search_and_record(Io& io, HistoryReading reading, const Text& msg_text,
                                       const Text& key) {
  if (!loaded_) load(io, reading, key);
  HitList hits;
  bool own_line_seen = false;
  const bool key_has_cr = std::memchr(key.view().data(), '\r', key.size()) != nullptr;
  search(io, reading.dry_run, msg_text, key, key_has_cr, hits, own_line_seen);
  hits.judged_before = own_line_seen;
  if (!own_line_seen) record(msg_text, key, key_has_cr);
  return hits;
}

}  // namespace twinex
