#include "dupe/line_index.hpp"

#include <cstdlib>

#include "prim/memory.hpp"

namespace twinex {

// The tables come zero-filled from the system and are resident only where they are written:
// the ring as far as the entries in view have reached, the heads as far as hashes have fallen.
template <typename T>
LineIndex::Table<T> LineIndex::zeroed(std::size_t count) {
  void* const at = std::calloc(count, sizeof(T));
  if (at == nullptr) fail_allocation();
  return Table<T>(static_cast<T*>(at));
}

// Entering again keeps the tables: only the heads start chains, so the slots need no clearing.
void LineIndex::reset(std::size_t shortest) {
  constexpr std::size_t kHeads = std::size_t{1} << kHashBits;
  const bool again = heads_ != nullptr;
  if (again) {
    std::memset(heads_.get(), 0, kHeads * sizeof(Entry));
  } else {
    heads_ = zeroed<Entry>(kHeads);
    slots_ = zeroed<Slot>(kFirstSlots);
    capacity_ = kFirstSlots;
  }
  shortest_ = shortest;
  origin_ = shortest % kStep;
  next_ = 1;
  lowest_ = 1;
  if (again && !counting_) {
    // Entered again for a shorter key: the files are what they were, and so is how far their
    // lines are alike. The longest length stays where it was, or the one entered before it.
    longest_ = shortest_ + (std::max(longest_, shortest_) - shortest_) / kStep * kStep;
    return;
  }
  longest_ = kLongest;
  counting_ = true;
  entered_at_.fill(0);
  repeated_at_.fill(0);
}

// An entry counts as repeated when one of the few entries before it on its chain has the same
// check: the same length and, all but surely, the same first bytes.
void LineIndex::count_entry(std::size_t bucket, uint16_t check, std::size_t length) {
  constexpr int kLooked = 4;
  ++entered_at_[length / kStep];
  Entry e = heads_[bucket];
  for (int i = 0; i < kLooked && e >= lowest_; ++i) {
    const Slot& slot = slots_[slot_of(e)];
    if (slot.check == check) {
      ++repeated_at_[length / kStep];
      return;
    }
    e = slot.previous;
  }
}

// The shortest length from which on no more than a quarter of the entries repeated the first
// bytes of an earlier one, among enough entries to tell; none such: every length.
void LineIndex::settle() {
  constexpr uint32_t kEnough = kEnoughLines / 2;
  if (!counting_) return;
  counting_ = false;
  for (std::size_t length = shortest_; length <= kLongest; length += kStep) {
    const uint32_t entered = entered_at_[length / kStep];
    if (entered < kEnough) break;
    if (repeated_at_[length / kStep] * 4 <= entered) {
      longest_ = length;
      break;
    }
  }
}

// Twice the room for entries: each one in view moves to its slot in the larger ring.
void LineIndex::grow() {
  const std::size_t capacity = capacity_ * 2;
  Table<Slot> slots = zeroed<Slot>(capacity);
  for (Entry e = lowest_; e < next_; ++e) {
    slots[static_cast<std::size_t>(e) & (capacity - 1)] = slots_[slot_of(e)];
  }
  slots_ = std::move(slots);
  capacity_ = capacity;
}

// Enters the line starting at start under each of its lengths past `from` bytes up to `to`.
// Made inline where it is called, as enter_line is: as calls of their own, entering a file's
// lines cost some 45 instructions more a line.
[[gnu::always_inline]] inline void LineIndex::enter(std::string_view bytes, std::size_t start,
                                                    std::size_t from, std::size_t to) {
  to = std::min(to, longest_);
  // The first length entered past `from`: past the shortest, a whole number of steps on.
  const std::size_t lowest =
      from < shortest_ ? shortest_ : shortest_ + ((from - shortest_) / kStep + 1) * kStep;
  if (lowest > to) return;
  const std::size_t count = (to - lowest) / kStep + 1;
  while (static_cast<std::size_t>(next_ - lowest_) + count > capacity_) grow();
  const char* const line = bytes.data() + start;
  const std::size_t available = bytes.size() - start;
  std::size_t length = lowest - kStep;
  Hash h = hash_of(line, length);
  for (length += kStep; length <= to; length += kStep) {
    h.add(line + length - kStep);
    if (counting_) count_entry(bucket_of(h), check_of(h, length), length);
    Entry& head = heads_[bucket_of(h)];
    slots_[slot_of(next_)] = Slot{head, static_cast<uint16_t>(start), check_of(h, length),
                                  tail_of(line + length, available - length)};
    head = next_++;
  }
  // The first lines entered show how alike the host's keys are; the rest are entered as that
  // says.
  if (counting_ && entered_at_[shortest_ / kStep] >= kEnoughLines) settle();
}

// Enters a line as far as it goes: up to its CR LF's CR, which is as far as a key without a CR
// LF in it can reach, or the end of the file. True when the line may grow with the file. Where
// its CR LF was looked for, found says where it stands (kNoLineBreak: nowhere).
[[gnu::always_inline]] inline bool LineIndex::enter_line(std::string_view bytes,
                                                         Progress::Open& line, std::size_t* found) {
  if (line.start >= bytes.size()) return true;
  const std::size_t end = line_break_at(bytes, line.start + (line.done > 0 ? line.done - 1 : 0));
  if (found != nullptr) *found = end;
  const std::size_t reach =
      std::min(end == kNoLineBreak ? bytes.size() - line.start : end + 1 - line.start, kLongest);
  enter(bytes, line.start, line.done, reach);
  line.done = reach;
  return end == kNoLineBreak && reach < kLongest;
}

// The line at start ends with the CR LF that ends the file: it is entered whole, and the next line
// starts past the end.
void LineIndex::enter_last_line(std::string_view bytes, std::size_t start, Progress& progress) {
  enter(bytes, start, 0, std::min(bytes.size() - 1 - start, kLongest));
  progress.breaks_from = bytes.size();
  progress.open[0] = Progress::Open{bytes.size() + kNumberField, 0};
}

// The usual growth of a file: it ended with a CR LF, and a line has been appended whose only CR
// is that of its own CR LF. The one line open is then that line, which ends there, and the next
// one starts past the end.
bool LineIndex::add_plain_line(std::string_view bytes, Progress& progress) {
  const std::size_t from = progress.breaks_from;
  const std::size_t start = from + kNumberField;
  if (progress.open_count != 1 || progress.open[0].start != start || progress.open[0].done != 0 ||
      bytes.size() > kWidestOffset || bytes.size() < start + 2 || !bytes.ends_with("\r\n") ||
      std::memchr(bytes.data() + from, '\r', bytes.size() - 2 - from) != nullptr) {
    return false;
  }
  enter_last_line(bytes, start, progress);
  return true;
}

// The test of add_plain_line, for a line whose key is known: only its number field is looked
// through for a CR, as a run records a line for every bulletin. Its lengths up to the key's
// lookup length take the key's hashes; only a length past them is hashed.
void LineIndex::add_key_line(std::string_view bytes, Progress& progress, std::size_t at,
                             bool key_has_cr, const KeyHashes* hashes) {
  const std::size_t start = at + kNumberField;
  const char* const number = bytes.data() + at;
  const bool plain = !key_has_cr && progress.breaks_from == at && progress.open_count == 1 &&
                     progress.open[0].start == start && progress.open[0].done == 0 &&
                     bytes.size() <= kWidestOffset && !has_cr(number);
  if (!plain) {
    add(bytes, progress);
    return;
  }
  progress.breaks_from = bytes.size();
  progress.open[0] = Progress::Open{bytes.size() + kNumberField, 0};
  const std::size_t to = std::min({bytes.size() - 1 - start, kLongest, longest_});
  if (hashes == nullptr || hashes->shortest != shortest_ || counting_ || hashes->count == 0) {
    enter(bytes, start, 0, to);
    return;
  }
  if (to < shortest_) return;
  const std::size_t count = (to - shortest_) / kStep + 1;
  if (static_cast<std::size_t>(next_ - lowest_) + count > capacity_) grow();
  const char* const line = bytes.data() + start;
  const std::size_t available = bytes.size() - start;
  const std::size_t known = std::min(count, hashes->count);
  std::size_t length = shortest_;
  for (std::size_t i = 0; i < known; ++i, length += kStep) {
    const Hash h{hashes->at[i]};
    Entry& head = heads_[bucket_of(h)];
    slots_[slot_of(next_)] = Slot{head, static_cast<uint16_t>(start), check_of(h, length),
                                  tail_of(line + length, available - length)};
    head = next_++;
  }
  // At most one length past the key's lookup length: the key's last bytes and its CR.
  if (known < count) {
    Hash h = hashes->last();
    h.add(line + length - kStep);
    Entry& head = heads_[bucket_of(h)];
    slots_[slot_of(next_)] = Slot{head, static_cast<uint16_t>(start), check_of(h, length),
                                  tail_of(line + length, available - length)};
    head = next_++;
  }
}

void LineIndex::add(std::string_view bytes, Progress& progress, std::span<const uint16_t> breaks) {
  if (add_plain_line(bytes, progress)) return;
  bytes = bytes.substr(0, std::min(bytes.size(), kWidestOffset));
  std::size_t still_open = 0;
  for (std::size_t i = 0; i < progress.open_count; ++i) {
    if (enter_line(bytes, progress.open[i])) progress.open[still_open++] = progress.open[i];
  }
  progress.open_count = still_open;
  if (!breaks.empty() && progress.breaks_from == 0) {
    add_lines_at(bytes, progress, breaks);
    return;
  }
  for (std::size_t at = line_break_at(bytes, progress.breaks_from);;) {
    if (at == kNoLineBreak) {
      // A CR at the very end may yet be followed by its LF.
      progress.breaks_from = std::max(progress.breaks_from, bytes.empty() ? 0 : bytes.size() - 1);
      return;
    }
    progress.breaks_from = at + 2;
    Progress::Open line{at + 2 + kNumberField, 0};
    std::size_t end = kNoLineBreak;
    if (enter_line(bytes, line, &end)) progress.open[progress.open_count++] = line;
    // The next CR LF is the one that ends this line, unless one stands in its number field (or
    // its CR does, the LF being the line's first byte).
    at = end != kNoLineBreak && !has_cr(bytes.data() + at + 2) ? end : line_break_at(bytes, at + 2);
  }
}

// The loop of add over a file whose CR LFs are known, every one of them in order (a file as it
// was read): each line start is 5 bytes past one of them, and its line ends at the first one at
// or after it, with no search for either.
void LineIndex::add_lines_at(std::string_view bytes, Progress& progress,
                             std::span<const uint16_t> breaks) {
  const auto break_at = [&](std::size_t k) {
    return k < breaks.size() && breaks[k] + std::size_t{1} < bytes.size() ? std::size_t{breaks[k]}
                                                                          : kNoLineBreak;
  };
  for (std::size_t k = 0;; ++k) {
    const std::size_t at = break_at(k);
    if (at == kNoLineBreak) {
      // A CR at the very end may yet be followed by its LF.
      progress.breaks_from = std::max(progress.breaks_from, bytes.empty() ? 0 : bytes.size() - 1);
      return;
    }
    progress.breaks_from = at + 2;
    const std::size_t start = at + 2 + kNumberField;
    if (start >= bytes.size()) {
      progress.open[progress.open_count++] = Progress::Open{start, 0};
      continue;
    }
    std::size_t next = k + 1;  // the line's own CR LF: past any in its number field
    while (next < breaks.size() && breaks[next] < start) ++next;
    const std::size_t end = break_at(next);
    const std::size_t reach =
        std::min(end == kNoLineBreak ? bytes.size() - start : end + 1 - start, kLongest);
    enter(bytes, start, 0, reach);
    if (end == kNoLineBreak && reach < kLongest) {
      progress.open[progress.open_count++] = Progress::Open{start, reach};
    }
  }
}

}  // namespace twinex
