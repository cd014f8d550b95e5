#include "dupe/history.hpp"

#include <algorithm>
#include <cstring>

#include "dupe/journal.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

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
// GramIndex

void GramIndex::reset() {
  constexpr std::size_t kChainBytes = (std::size_t{1} << kHashBits) * sizeof(Chain);
  pages_ = std::make_unique<Pages>(kChainBytes + kSlots * sizeof(Position));
  chains_ = reinterpret_cast<Chain*>(pages_->get());
  previous_ = reinterpret_cast<Position*>(pages_->get() + kChainBytes);
  lowest_ = kFirstPosition;
}

void GramIndex::add(std::string_view bytes, std::size_t& indexed, Position base) {
  if (bytes.size() < kGram) return;
  const std::size_t starts = bytes.size() - kGram + 1;
  Chain* const chains = chains_;
  Position* const previous = previous_;
  Position p = base + static_cast<Position>(indexed);
  for (std::size_t at = indexed; at < starts; ++at, ++p) {
    Chain& chain = chains[hash(bytes.data() + at)];
    previous[slot(p)] = chain.newest;
    chain.newest = p;
    ++chain.added;
  }
  indexed = std::max(indexed, starts);
}

// ---------------------------------------------------------------------------------------------
// HistoryView

void HistoryView::load(RunState& st, Io& io) {
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const Text& name = file_name::kHistory[static_cast<std::size_t>(i)];
    File& file = files_[static_cast<std::size_t>(i)];
    st.last_file = name;
    if (const Journal::File* pending = pending_file(st, name)) {
      file.present = pending->present;
      file.bytes = pending->bytes;
      continue;
    }
    if (!io.files.exists(name)) continue;
    io.files.open(name, channel::kHistory, OpenMode::kBinary);
    const long size = io.files.length(channel::kHistory);
    if (size > static_cast<long>(kMaxTextLength)) raise_error(err::kIllegalCall);
    file.bytes.assign(io.files.read_bytes(channel::kHistory, size).view());
    io.files.close(channel::kHistory);
    file.present = true;
  }
  // The newest file grows for the whole run: room for it up to the rotation, once.
  files_[kHistoryFiles - 1].bytes.reserve(kNewestReserve);
  grams_.reset();
  GramIndex::Position base = GramIndex::kFirstPosition;
  for (File& file : files_) {
    file.base = base;
    grams_.add(file.bytes, file.indexed, file.base);
    base += static_cast<GramIndex::Position>(file.bytes.size());
  }
  loaded_ = true;
}

// A key shorter than 8 bytes has no string in the index: each file is read through.
void HistoryView::read_through(std::string_view key) {
  if (key.empty()) return;
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const std::string_view bytes = files_[static_cast<std::size_t>(i)].bytes;
    for (std::size_t at = bytes.find(key); at != std::string_view::npos;
         at = bytes.find(key, at + 1)) {
      matches_.push_back(Match{i, at});
    }
  }
}

// Every occurrence of the key holds each of its 8-byte strings, so following the places of one
// of them, and comparing the whole key at each, finds them all: the least common one, so that
// few places are compared. An empty chain means the key is nowhere. The chain runs newest first,
// through the files from TWINEX.D5 down; each file's matches are then put back into file order.
void HistoryView::find(std::string_view key) {
  if (key.size() < GramIndex::kGram) {
    read_through(key);
    return;
  }
  std::size_t best_at = 0;
  uint32_t best_hash = 0;
  uint32_t best_added = UINT32_MAX;
  for (std::size_t at = 0; at + GramIndex::kGram <= key.size(); ++at) {
    const uint32_t h = GramIndex::hash(key.data() + at);
    if (grams_.empty(h)) return;
    if (grams_.ever_added(h) < best_added) {
      best_at = at;
      best_hash = h;
      best_added = grams_.ever_added(h);
    }
  }
  int file = kHistoryFiles - 1;
  std::size_t segment = 0;  // where the current file's matches begin in matches_
  grams_.each_position(best_hash, [&](GramIndex::Position p) {
    while (file > 0 && p < files_[static_cast<std::size_t>(file)].base) {
      std::reverse(matches_.begin() + static_cast<std::ptrdiff_t>(segment), matches_.end());
      segment = matches_.size();
      --file;
    }
    const File& f = files_[static_cast<std::size_t>(file)];
    const auto offset = static_cast<std::size_t>(p - f.base);
    if (offset < best_at) return;
    const std::size_t start = offset - best_at;
    if (start + key.size() <= f.bytes.size() &&
        std::memcmp(f.bytes.data() + start, key.data(), key.size()) == 0) {
      matches_.push_back(Match{file, start});
    }
  });
  std::reverse(matches_.begin() + static_cast<std::ptrdiff_t>(segment), matches_.end());
}

void HistoryView::take_hit(const Match& m, const Text& msg_text, bool with_lines, HitList& hits,
                           bool& own_line_seen) const {
  if (m.start < kEntryWidth) return;
  // The entry: the 5 bytes in front, leading spaces removed.
  const std::string& bytes = files_[static_cast<std::size_t>(m.file)].bytes;
  std::string_view entry = std::string_view(bytes).substr(m.start - kEntryWidth, kEntryWidth);
  entry.remove_prefix(std::min(entry.find_first_not_of(' '), entry.size()));
  if (entry == msg_text.view()) {
    own_line_seen = true;  // this message's own line: a run before this one judged it
  } else if (hits.count() < kMaxHits) {
    hits.entries.emplace_back(entry);
    if (with_lines) hits.lines.push_back(stored_line(bytes, m.start - kEntryWidth));
  }
}

void HistoryView::search(RunState& st, const Text& msg_text, const Text& key, HitList& hits,
                         bool& own_line_seen) {
  // Each file in turn, newest first, as if read whole again: a file grown past the longest text
  // cannot be searched. The last file named is the oldest one searched.
  int oldest = -1;
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const File& file = files_[static_cast<std::size_t>(i)];
    if (!file.present) continue;
    oldest = i;
    if (file.bytes.size() > kMaxTextLength) {
      st.last_file = file_name::kHistory[static_cast<std::size_t>(i)];
      raise_error(err::kIllegalCall);
    }
  }
  if (oldest >= 0) st.last_file = file_name::kHistory[static_cast<std::size_t>(oldest)];
  matches_.clear();
  find(key.view());
  for (const Match& m : matches_) take_hit(m, msg_text, st.dry_run, hits, own_line_seen);
}

// The line is the number right-aligned in its field (its last 5 characters when longer), the
// key, CR LF, added to the newest file as it stands.
void HistoryView::record(const Text& msg_text, const Text& key) {
  File& newest = files_[kHistoryFiles - 1];
  const std::string_view number = msg_text.view();
  const std::size_t shown = std::min(number.size(), kEntryWidth);
  newest.present = true;
  newest.bytes.append(kEntryWidth - shown, ' ')
      .append(number.substr(number.size() - shown))
      .append(key.view())
      .append("\r\n");
  grams_.add(newest.bytes, newest.indexed, newest.base);
  appended_ = true;
  if (static_cast<long>(newest.bytes.size()) > kRotateAbove) rotate_view();
}

// The oldest file leaves the view and every other one moves down; the new newest file starts
// after the end of the old one, in the buffer the oldest one leaves behind.
void HistoryView::rotate_view() {
  const File& newest = files_[kHistoryFiles - 1];
  const auto end = newest.base + static_cast<GramIndex::Position>(newest.bytes.size());
  grams_.cut_below(files_[1].base);
  std::rotate(files_.begin(), files_.begin() + 1, files_.end());
  File& fresh = files_[kHistoryFiles - 1];
  fresh.present = false;
  fresh.bytes.clear();
  fresh.bytes.reserve(kNewestReserve);
  fresh.base = end;
  fresh.indexed = 0;
  rotated_ = true;
}

std::vector<HistoryView::FinalFile> HistoryView::changed_files() const {
  std::vector<FinalFile> out;
  for (int i = 0; i < kHistoryFiles; ++i) {
    if (!rotated_ && (i != kHistoryFiles - 1 || !appended_)) continue;
    const File& file = files_[static_cast<std::size_t>(i)];
    out.push_back(FinalFile{i, file.present, &file.bytes});
  }
  return out;
}

HitList HistoryView::search_and_record(RunState& st, Io& io, const Text& msg_text,
                                       const Text& key) {
  if (!loaded_) load(st, io);
  HitList hits;
  bool own_line_seen = false;
  search(st, msg_text, key, hits, own_line_seen);
  hits.judged_before = own_line_seen;
  if (!own_line_seen) record(msg_text, key);
  return hits;
}

}  // namespace twinex
