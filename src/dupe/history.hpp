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
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prim/file_names.hpp"
#include "prim/pages.hpp"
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

struct HitList {
  std::vector<Text> entries;  // the text in front of each earlier occurrence, spaces removed
  std::vector<Text> lines;    // in a dry run: the stored line of each entry
  // The bulletin's own line (its number and key) is stored: an earlier run judged it, and it
  // gets no verdict again. Its line is not added a second time.
  bool judged_before = false;
  int count() const { return static_cast<int>(entries.size()); }
};

// Where the 8-byte strings of the five files stand, so that a key is found by following the
// places of one of its rarest 8-byte strings instead of reading every file for each record.
//
// The files share one line of positions: each file's bytes stand after the file before it
// (TWINEX.D1 lowest), and a file that starts later is placed after every earlier one. For each
// hash of 8 bytes, a chain links every position with that hash to the one before it, newest
// first. A file that leaves the view (the oldest, at a rotation) is cut off at once, without
// touching a chain: every chain ends where positions fall below the lowest one still in view, so
// its links are never followed again, and a chain whose newest position is below it is empty.
// Each chain also counts the positions ever added to it, those cut off included: never fewer
// than it holds, and a fair measure of how common its strings are.
class GramIndex {
 public:
  static constexpr std::size_t kGram = 8;
  static constexpr int kHashBits = 16;
  // The index has fewer than 2^31 / 272 records, and each adds a line of at most 153 bytes.
  using Position = int32_t;

  static uint32_t hash(const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ULL) >> (64 - kHashBits));
  }

  static constexpr Position kFirstPosition = 1;

  // Empties the index, ready for the files of a view.
  void reset();
  // Indexes the strings of a file whose first byte stands at base, from the first one not yet
  // indexed (indexed counts them, and is moved on).
  void add(std::string_view bytes, std::size_t& indexed, Position base);
  // Takes every position below lowest out of the view.
  void cut_below(Position lowest) { lowest_ = lowest; }

  bool empty(uint32_t hash) const { return chains_[hash].newest < lowest_; }
  uint32_t ever_added(uint32_t hash) const { return chains_[hash].added; }
  // Calls visit(position) for every position in view with this hash, newest first.
  template <typename Visit>
  void each_position(uint32_t hash, Visit visit) const {
    for (Position p = chains_[hash].newest; p >= lowest_; p = previous_[slot(p)]) visit(p);
  }

 private:
  // Room for every position in view at once: four files that may each have grown a line past
  // the longest text, and the newest one.
  static constexpr std::size_t kSlots = std::size_t{1} << 18;
  static_assert(kSlots >= 5 * (32767 + 256));
  static std::size_t slot(Position p) { return static_cast<std::size_t>(p) & (kSlots - 1); }

  // Positions start at 1, so that a chain of zero bytes, as a fresh table has them, is empty.
  struct Chain {
    Position newest;
    uint32_t added;
  };
  std::unique_ptr<Pages> pages_;
  Chain* chains_ = nullptr;  // by hash
  // By slot: the position before, in the same chain. Only the slots of positions added are
  // ever read, each written first.
  Position* previous_ = nullptr;
  Position lowest_ = kFirstPosition;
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

 private:
  struct File {
    bool present = false;
    std::string bytes;
    GramIndex::Position base = 0;  // where its first byte stands in the index
    std::size_t indexed = 0;       // how many of its 8-byte strings are in the index
  };
  struct Match {
    int file = 0;
    std::size_t start = 0;
  };

  void load(RunState& st, Io& io);
  void search(RunState& st, const Text& msg_text, const Text& key, HitList& hits,
              bool& own_line_seen);
  void find(std::string_view key);
  void read_through(std::string_view key);
  void take_hit(const Match& m, const Text& msg_text, bool with_lines, HitList& hits,
                bool& own_line_seen) const;
  void record(const Text& msg_text, const Text& key);
  void rotate_view();

  bool loaded_ = false;
  bool appended_ = false;
  bool rotated_ = false;
  std::array<File, kHistoryFiles> files_;  // [0] is TWINEX.D1
  GramIndex grams_;
  std::vector<Match> matches_;  // of the key in hand: newest file first, file order within
};

}  // namespace twinex
