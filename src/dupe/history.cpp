#include "dupe/history.hpp"

#include <algorithm>
#include <cstring>

#include "dupe/journal.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
constexpr int kHashBits = 15;
constexpr std::size_t kEntryWidth = 5;  // the number field in front of each key

uint32_t hash_gram(const char* at) {
  uint64_t v;
  std::memcpy(&v, at, sizeof v);
  return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ULL) >> (64 - kHashBits));
}

// The number right-aligned in its field (its last 5 characters when longer), the key, CR LF.
Text history_line(const Text& msg_text, const Text& key) {
  const std::string_view number = msg_text.view();
  const std::size_t shown = std::min(number.size(), kEntryWidth);
  std::string line(kEntryWidth - shown, ' ');
  line.reserve(kEntryWidth + key.size() + 2);
  line.append(number.substr(number.size() - shown)).append(key.view()).append("\r\n");
  return Text(std::move(line));
}
// The stored line a hit was found in, from its number field to its line break, for the operator
// to see what matched: a key also matches a longer stored key that begins with it.
Text stored_line(const std::string& bytes, std::size_t from) {
  const std::size_t end = bytes.find("\r\n", from);
  return Text(std::string_view(bytes).substr(from, end == std::string::npos ? end : end - from));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// GramIndex

void GramIndex::extend(const std::string& bytes) {
  if (head_.empty()) head_.assign(std::size_t{1} << kHashBits, -1);
  if (bytes.size() < kGram) return;
  const std::size_t starts = bytes.size() - kGram + 1;
  previous_.resize(starts);
  for (std::size_t p = indexed_; p < starts; ++p) {
    const uint32_t h = hash_gram(bytes.data() + p);
    previous_[p] = head_[h];
    head_[h] = static_cast<int32_t>(p);
  }
  indexed_ = starts;
}

void GramIndex::occurrences(const std::string& bytes, std::string_view key,
                            std::vector<std::size_t>& out) const {
  out.clear();
  if (key.empty() || key.size() > bytes.size()) return;
  if (key.size() < kGram || head_.empty()) {
    for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
      out.push_back(at);
    }
    return;
  }
  // Look the key up by its last 8 bytes; every candidate is checked byte for byte.
  const std::size_t tail = key.size() - kGram;
  for (int32_t p = head_[hash_gram(key.data() + tail)]; p >= 0;
       p = previous_[static_cast<std::size_t>(p)]) {
    const auto at = static_cast<std::size_t>(p);
    if (at < tail) continue;
    const std::size_t start = at - tail;
    if (start + key.size() <= bytes.size() &&
        std::memcmp(bytes.data() + start, key.data(), key.size()) == 0) {
      out.push_back(start);
    }
  }
  std::reverse(out.begin(), out.end());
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
      file.grams.extend(file.bytes);
      continue;
    }
    if (!io.files.exists(name)) continue;
    io.files.open(name, channel::kHistory, OpenMode::kBinary);
    const long size = io.files.length(channel::kHistory);
    if (size > static_cast<long>(kMaxTextLength)) raise_error(err::kIllegalCall);
    file.bytes = io.files.read_bytes(channel::kHistory, size).str();
    io.files.close(channel::kHistory);
    file.present = true;
    file.grams.extend(file.bytes);
  }
  loaded_ = true;
}

void HistoryView::search(RunState& st, const Text& msg_text, const Text& key, HitList& hits,
                         bool& own_line_seen) {
  for (int i = kHistoryFiles - 1; i >= 0; --i) {
    const File& file = files_[static_cast<std::size_t>(i)];
    if (!file.present) continue;
    st.last_file = file_name::kHistory[static_cast<std::size_t>(i)];
    // As if read whole again: a file grown past the longest text cannot be searched.
    if (file.bytes.size() > kMaxTextLength) raise_error(err::kIllegalCall);
    file.grams.occurrences(file.bytes, key.view(), scratch_);
    for (const std::size_t start : scratch_) {
      if (start < kEntryWidth) continue;
      // The entry: the 5 bytes in front, leading spaces removed.
      std::string_view entry =
          std::string_view(file.bytes).substr(start - kEntryWidth, kEntryWidth);
      entry.remove_prefix(std::min(entry.find_first_not_of(' '), entry.size()));
      if (entry == msg_text.view()) {
        own_line_seen = true;  // this message's own line, from a run that did not finish
      } else if (hits.count() < kMaxHits) {
        hits.entries.emplace_back(entry);
        if (st.dry_run) hits.lines.push_back(stored_line(file.bytes, start - kEntryWidth));
      }
    }
  }
}

void HistoryView::record(const Text& line) {
  File& newest = files_[kHistoryFiles - 1];
  newest.present = true;
  newest.bytes.append(line.view());
  newest.grams.extend(newest.bytes);
  appended_ = true;
  if (static_cast<long>(newest.bytes.size()) > kRotateAbove) rotate_view();
}

void HistoryView::rotate_view() {
  std::rotate(files_.begin(), files_.begin() + 1, files_.end());
  files_[kHistoryFiles - 1] = File{};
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
  if (!own_line_seen) record(history_line(msg_text, key));
  return hits;
}

}  // namespace twinex
