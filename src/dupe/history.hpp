// The rolling key history: five text files, TWINEX.D1 (oldest) to TWINEX.D5 (newest), each line a
// message number right-aligned in 5 characters followed by its bulletin key.
//
// A run works on its own view of the files: the files are read once, and every key line the run
// adds (and every rotation it causes) takes effect in the view at once. The files themselves are
// written only when the run has ended well, together with the checkpoint (see journal.hpp). A run
// that stops early leaves the history exactly as it was, just like the checkpoint.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prim/file_names.hpp"
#include "prim/text.hpp"

namespace twinex {

struct Io;
struct RunState;

inline constexpr int kHistoryFiles = file_name::kHistoryFiles;
inline constexpr int kMaxHits = 20;
inline constexpr long kRotateAbove = 32000;
inline constexpr std::size_t kMaxKeyLength = 146;  // 6 + 3 + 6 + 3 + 128 bytes

// The bytes of the key line recorded for a key: its number field, the key and CR LF.
std::size_t history_line_length(const Text& key);
// Of key lines of these lengths, newest first, how many of the newest ones the five files hold
// when they are recorded oldest first into an empty history without one of them being rotated
// out: the files read then as if every run since the oldest of them had been made.
std::size_t lines_kept_from_empty(std::span<const std::size_t> lengths_newest_first);
// Lines of more bytes than this, together, never fit: four files just past the rotation and a
// newest one up to it.
inline constexpr std::size_t kMostKeptBytes =
    (kHistoryFiles - 1) * (kRotateAbove + 5 + kMaxKeyLength + 2) + kRotateAbove;

// Where a key line stands: the history file that held it when the view was read (0 is
// TWINEX.D1; -1 for a line the run added itself), and its line there, counted from 1 by CR LF.
struct HitPlace {
  int file = -1;
  std::size_t line = 0;
  Text stored;  // the line, from its number field to its line break
};

struct HitList {
  std::vector<Text> entries;  // the text in front of each earlier occurrence, spaces removed
  std::vector<Text> lines;    // in a dry run: the stored line of each entry
  // The bulletin's own line (its number and key) is stored: an earlier run judged it, and it
  // gets no verdict again. Its line is not added a second time.
  bool judged_before = false;
  // Of a view that tells places (HistoryView::tell_places): where each entry's line stands, where
  // the bulletin's own line does, and the occurrences past the 20 entries a list holds.
  std::vector<HitPlace> places;
  std::optional<HitPlace> own_place;
  int past_limit = 0;
  int count() const { return static_cast<int>(entries.size()); }
};

// Where the key lines of the five files start, so that a key is found by following the line
// starts whose first bytes are the key's instead of reading every file for each record.
//
// A key line starts right after a line's 5-byte number field: at byte 6 of a file, or 5 bytes
// after a CR LF. An occurrence of a key counts only there, and a key line that begins with the
// key holds it whatever follows. So each line start is entered under the hash of its first n
// bytes for every n from the shortest length entered on by 4 bytes, as far as its line's CR LF
// goes (the bytes that a key without a CR LF in it can cover there). A key is looked up under the
// longest such length it has: every occurrence of it is on that chain, and so is any line start
// whose bytes differ from the key only in the last 3 bytes or by chance, which a comparison of
// the whole key sorts out. Lines whose keys are alike thus cost a comparison only when they are
// alike to the end.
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

  // The hash of a string of bytes, as the index enters it, taken kStep bytes at a time.
  struct Hash {
    uint64_t value = 0;
    void add(const char* chunk) {
      uint32_t bytes;
      std::memcpy(&bytes, chunk, sizeof bytes);
      value = (value + bytes + 1) * 0x9E3779B97F4A7C15ULL;
    }
  };
  static_assert(kStep == sizeof(uint32_t));
  // The length a key of n bytes is looked up under; shorter than kShortest: none.
  static std::size_t entered_length(std::size_t n) { return std::min(n, kLongest) / kStep * kStep; }

  // Empties the index, ready for the files of a view, whose lines are to be entered under the
  // lengths from shortest on (at least kShortest, a whole number of steps).
  void reset(std::size_t shortest);
  std::size_t shortest() const { return shortest_; }
  // The number the next entry gets: a file's first entry, when the file starts there.
  Entry next_entry() const { return next_; }
  // Enters the line starts of a file from where its progress stands, and moves it on.
  void add(std::string_view bytes, Progress& progress);
  // The same, the file having just grown by one key line at `at`: a number field, a key (with a
  // CR in it or not, as key_has_cr says) and CR LF. As a run records its keys, each one is
  // entered without the file being looked through for line breaks.
  void add_key_line(std::string_view bytes, Progress& progress, std::size_t at, bool key_has_cr);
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
  bool enter_line(std::string_view bytes, Progress::Open& line);
  void enter_last_line(std::string_view bytes, std::size_t start, Progress& progress);
  bool add_plain_line(std::string_view bytes, Progress& progress);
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
  Entry next_ = 1;
  Entry lowest_ = 1;
};

class HistoryView {
 public:
  // The earlier message numbers of key, after which the key line for msg_text is recorded.
  HitList search_and_record(RunState& st, Io& io, const Text& msg_text, const Text& key);

  // The files as the run leaves them. Only they are written at the end: when the view rotated,
  // every one of the five (an absent one is deleted), otherwise TWINEX.D5 alone.
  struct FinalFile {
    int index = 0;  // 0 is TWINEX.D1
    bool present = false;
    const std::string* bytes = nullptr;
  };
  std::vector<FinalFile> changed_files() const;
  bool changed() const { return appended_ || rotated_; }
  // Every search from now on tells where its hits stand (HitList::places), for the operator who
  // asks why a bulletin was judged as it was.
  void tell_places() { tell_places_ = true; }

 private:
  struct File {
    bool present = false;
    std::string bytes;
    int read_as = -1;            // the file it was read as (0 is TWINEX.D1); -1: made by the run
    std::size_t bytes_read = 0;  // how many of its bytes were read, not added
    LineIndex::Entry first_entry = 0;  // the number of its first entry in the index
    LineIndex::Progress entered;       // how far its line starts are in the index
  };
  struct Match {
    int file = 0;
    std::size_t start = 0;
  };

  void load(RunState& st, Io& io, const Text& first_key);
  void enter_files(std::size_t shortest);
  void search(RunState& st, const Text& msg_text, const Text& key, bool key_has_cr, HitList& hits,
              bool& own_line_seen);
  void find(std::string_view key, bool key_has_cr);
  void find_anywhere(std::string_view key);
  void in_file_order(std::size_t from);
  void take_hit(const Match& m, const Text& msg_text, bool with_lines, HitList& hits,
                bool& own_line_seen) const;
  static HitPlace place_of(const File& file, std::size_t line_start);
  void record(const Text& msg_text, const Text& key, bool key_has_cr);
  void rotate_view();
  void note_older_files();

  bool loaded_ = false;
  bool tell_places_ = false;
  bool appended_ = false;
  bool rotated_ = false;
  std::array<File, kHistoryFiles> files_;  // [0] is TWINEX.D1
  LineIndex lines_;
  std::vector<Match> matches_;  // of the key in hand: newest file first, file order within
  // Of the four files before the newest: the oldest one present, and the newest one too long to
  // be searched (-1: none).
  struct Older {
    int oldest = -1;
    int too_long = -1;
  };
  Older older_;
};

}  // namespace twinex
