// The index of the line starts of the history files, by the hash of their first bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace twinex {

// Where a search for a line break finds none.
inline constexpr std::size_t kNoLineBreak = std::string_view::npos;
// The first CR LF at or after from: where its CR stands, or kNoLineBreak.
inline std::size_t line_break_at(std::string_view bytes, std::size_t from) {
  while (from < bytes.size()) {
    const void* cr = std::memchr(bytes.data() + from, '\r', bytes.size() - from);
    if (cr == nullptr) return kNoLineBreak;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at;
    from = at + 1;
  }
  return kNoLineBreak;
}

// Where the key lines of the five files start, so that a key is found by following the line
// starts whose first bytes are the key's instead of reading every file for each record.
//
// A key line starts right after a line's 5-byte number field: at byte 6 of a file, or 5 bytes
// after a CR LF. An occurrence of a key counts only there, and a key line that begins with the
// key holds it whatever follows. So each line start is entered under the hash of its first n
// bytes for every n from the shortest length entered on by 4 bytes, as far as its line's CR LF
// goes (the bytes that a key without a CR LF in it can cover there) and no further than the
// longest length entered (see longest_). A key is looked up under the longest such length it
// has: every occurrence of it is on that chain, and so is any line start whose bytes differ from
// the key only after that length or by chance; the 3 bytes after the length that each entry
// keeps, then a comparison of the whole key, sort them out. Lines whose keys are alike thus cost
// a comparison only when they are alike to the end.
//
// The shortest length entered is that of the shortest key the files held when they were read,
// or looked up since: the keys of a host are mostly of a few lengths, and a line entered under
// lengths no key has would cost time for nothing. A shorter key first has every line entered
// again from its own length (see HistoryView::find), which happens at most once for each
// length.
//
// Entries are numbered in the order they are added, file by file (TWINEX.D1 first): only the
// newest file grows. For each hash, a chain links every entry with that hash to the one
// before it, newest first. A file that leaves the view (the oldest, at a rotation) is cut off at
// once, without touching a chain: every chain ends where entries fall below the lowest one still
// in view, so their links are never followed again.
class LineIndex {
 public:
  // The widest offset a slot holds; a file longer than that is never searched, so is not entered.
  static constexpr std::size_t kWidestOffset = UINT16_MAX;
  using Entry = int32_t;                          // an entry's number; 0 is none
  static constexpr std::size_t kShortest = 8;     // shorter keys are read through (find_anywhere)
  static constexpr std::size_t kStep = 4;         // between the lengths entered
  static constexpr std::size_t kLongest = 146;    // the longest key: 6 + 6 + 128 and the signs
  static constexpr std::size_t kNumberField = 5;  // in front of each key line

  // How far a file's line starts are entered: where the search for the next CR LF (which makes
  // the next line start) goes on, and the lines that run to the end of the file, each taken up
  // again when the file grows. Only the lines of the last few CR LFs can run to the end: a line
  // start lies 7 bytes past its CR LF, and CR LFs stand at least 2 bytes apart.
  struct Progress {
    struct Open {
      std::size_t start = 0;
      std::size_t done = 0;  // how many of its first bytes are entered
    };
    std::size_t breaks_from = 0;
    std::array<Open, 6> open{Open{kNumberField, 0}};
    std::size_t open_count = 1;
  };

  // The hash of a string of bytes, as the index enters it: the bytes in front of the first
  // length entered that are short of a whole step, then kStep bytes at a time.
  struct Hash {
    uint64_t value = 0;
    void add(const char* chunk) {
      uint32_t bytes;
      std::memcpy(&bytes, chunk, sizeof bytes);
      add_bytes(bytes);
    }
    void add_bytes(uint32_t bytes) { value = (value + bytes + 1) * 0x9E3779B97F4A7C15ULL; }
  };
  static_assert(kStep == sizeof(uint32_t));
  // The hash of the first `length` bytes at `at` (a length entered, at least kShortest).
  Hash hash_of(const char* at, std::size_t length) const {
    Hash h;
    if (origin_ > 0) {
      uint32_t bytes;
      std::memcpy(&bytes, at, sizeof bytes);
      h.add_bytes(bytes & ((uint32_t{1} << (8 * origin_)) - 1));
    }
    for (std::size_t done = origin_; done < length; done += kStep) h.add(at + done);
    return h;
  }
  // The length a key of n bytes (at least shortest()) is looked up under: the longest length
  // entered that it has.
  std::size_t lookup_length(std::size_t n) const {
    const std::size_t longest = std::min(n, longest_);
    return origin_ + (longest - origin_) / kStep * kStep;
  }

  // The hashes of a key's first bytes under every length entered that it has, from the shortest
  // on: worked out once for its lookup (the last of them), and again of use when the key's own
  // line is entered, whose first bytes are the key's.
  struct KeyHashes {
    std::array<uint64_t, kLongest / kStep + 1> at;  // at[i]: of the first shortest + i * kStep
    std::size_t count = 0;
    std::size_t shortest = 0;  // the index's shortest length when they were worked out
    Hash last() const { return Hash{at[count - 1]}; }
    std::size_t length() const { return shortest + (count - 1) * kStep; }
  };
  // The hashes of a key of n bytes (at least shortest()), up to its lookup length.
  void hash_key(const char* key, std::size_t n, KeyHashes& out) const {
    const std::size_t length = lookup_length(n);
    Hash h = hash_of(key, shortest_);
    std::size_t i = 0;
    out.at[i++] = h.value;
    for (std::size_t done = shortest_; done < length; done += kStep) {
      h.add(key + done);
      out.at[i++] = h.value;
    }
    out.count = i;
    out.shortest = shortest_;
  }

  // Empties the index, ready for the files of a view, whose lines are to be entered under the
  // lengths from shortest on (at least kShortest, at most kLongest) by kStep and, until settle,
  // under every longer one they have. The lengths entered so start with the shortest key: a
  // line whose key is a few bytes longer than it is entered once, not twice.
  void reset(std::size_t shortest);
  // From now on lines are entered only up to the shortest length at which the lines entered so
  // far mostly differ (see longest_). The index settles by itself once it has seen enough lines;
  // the view settles it when its files are entered, however few lines they hold.
  void settle();
  std::size_t shortest() const { return shortest_; }
  // The number the next entry gets: a file's first entry, when the file starts there.
  Entry next_entry() const { return next_; }
  // Enters the line starts of a file from where its progress stands, and moves it on. Breaks,
  // when given for a file whose progress is at its start, are where every CR LF of the file
  // stands (its CR), in order: its lines are then entered without a search for their ends.
  void add(std::string_view bytes, Progress& progress, std::span<const uint16_t> breaks = {});
  // The same, the file having just grown by one key line at `at`: a number field, a key (with a
  // CR in it or not, as key_has_cr says) and CR LF. As a run records its keys, each one is
  // entered without the file being looked through for line breaks.
  // The key's hashes (hash_key, since the index last changed its lengths), when known, spare
  // hashing its first bytes again.
  void add_key_line(std::string_view bytes, Progress& progress, std::size_t at, bool key_has_cr,
                    const KeyHashes* hashes = nullptr);
  // Takes every entry below lowest out of the view.
  void cut_below(Entry lowest) { lowest_ = lowest; }

  // Up to the kStep - 1 bytes that follow a length entered, and how many: each entry keeps those
  // of its line (as far as the file then went), so that a key whose length is not a whole number
  // of steps passes over lines that differ from it only there without comparing them.
  static uint32_t tail_of(const char* at, std::size_t available) {
    if (available > kStep - 1) {
      uint32_t bytes;
      std::memcpy(&bytes, at, sizeof bytes);
      return (bytes & 0xFFFFFF) | uint32_t{kStep - 1} << 24;
    }
    const std::size_t n = available;
    uint32_t tail = static_cast<uint32_t>(n) << 24;
    for (std::size_t i = 0; i < n; ++i) {
      tail |= uint32_t{static_cast<unsigned char>(at[i])} << (8 * i);
    }
    return tail;
  }

  // Calls visit(entry, offset) for every entry in view for a string of this hash and length
  // whose bytes after it may be those of tail (tail_of), newest first; offset is where its line
  // starts in its file.
  template <typename Visit>
  void each_start(Hash h, std::size_t length, uint32_t tail, Visit visit) const {
    const uint16_t want = check_of(h, length);
    for (Entry e = heads_[bucket_of(h)]; e >= lowest_;) {
      const Slot& slot = slots_[slot_of(e)];
      if (slot.check == want) {
        const uint32_t known = std::min(slot.tail >> 24, tail >> 24);
        if (((slot.tail ^ tail) & ((uint32_t{1} << (8 * known)) - 1)) == 0) visit(e, slot.offset);
      }
      e = slot.previous;
    }
  }

 private:
  // The tables are sized for what a run keeps in view, so that they stay few pages (each page a
  // run first touches costs it a fault): five full files of keys of 40 to 50 bytes, each line
  // entered under two or three lengths, make some 10,000 entries. The heads are as many; the
  // ring of slots grows when the entries in view need more room.
  static constexpr int kHashBits = 14;
  static constexpr std::size_t kFirstSlots = std::size_t{1} << 14;

  // A file's offsets stand in 16 bits: a file longer than the longest text is never searched,
  // and the newest one grows past it by one line at most.
  struct Slot {
    Entry previous;
    uint16_t offset;
    uint16_t check;  // the string's length and 10 more bits of its hash
    uint32_t tail;   // tail_of the bytes after it
  };
  static std::size_t bucket_of(Hash h) {
    return static_cast<std::size_t>(h.value >> (64 - kHashBits));
  }
  static uint16_t check_of(Hash h, std::size_t length) {
    return static_cast<uint16_t>((h.value >> 16 & 0xFFC0) | length / kStep);
  }
  std::size_t slot_of(Entry e) const { return static_cast<std::size_t>(e) & (capacity_ - 1); }
  void enter(std::string_view bytes, std::size_t start, std::size_t from, std::size_t to);
  bool enter_line(std::string_view bytes, Progress::Open& line, std::size_t* found = nullptr);
  // Whether a number field (kNumberField bytes) holds a CR.
  static bool has_cr(const char* number) {
    static_assert(kNumberField == 5);
    uint32_t word;
    std::memcpy(&word, number, sizeof word);
    word ^= 0x0D0D0D0DU;
    return ((word - 0x01010101U) & ~word & 0x80808080U) != 0 || number[4] == '\r';
  }
  void enter_last_line(std::string_view bytes, std::size_t start, Progress& progress);
  bool add_plain_line(std::string_view bytes, Progress& progress);
  void add_lines_at(std::string_view bytes, Progress& progress, std::span<const uint16_t> breaks);
  void grow();

  struct Free {
    void operator()(void* at) const { std::free(at); }
  };
  template <typename T>
  using Table = std::unique_ptr<T[], Free>;
  template <typename T>
  static Table<T> zeroed(std::size_t count);

  Table<Entry> heads_;  // by hash: the newest entry
  Table<Slot> slots_;   // by entry, in a ring as long as the entries in view need
  std::size_t capacity_ = 0;
  std::size_t shortest_ = kShortest;
  std::size_t origin_ = 0;  // the lengths entered are this many bytes past a whole number of steps
  // The longest length entered. Lines are entered under longer lengths only while their first
  // bytes are alike: once the lines of the view mostly differ in their first n bytes, a key
  // looked up under n meets few lines that are not its own, and the bytes after n are compared
  // on those few (the tail and a comparison) instead of every line being entered further. Keys
  // of a host that differ early (many callsigns, many words) so cost one or two entries a line;
  // keys alike up to their last digits are entered as far as those digits go.
  std::size_t longest_ = kLongest;
  // While the view's files are entered (from reset to settle): for each length, how many
  // entries there were and how many of them had the first bytes of an entry before them.
  static constexpr uint32_t kEnoughLines = 512;
  bool counting_ = false;
  std::array<uint32_t, kLongest / kStep + 1> entered_at_{};
  std::array<uint32_t, kLongest / kStep + 1> repeated_at_{};
  void count_entry(std::size_t bucket, uint16_t check, std::size_t length);
  Entry next_ = 1;
  Entry lowest_ = 1;
};

}  // namespace twinex
