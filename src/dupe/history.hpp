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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dupe/line_index.hpp"
#include "prim/file_names.hpp"
#include "prim/text.hpp"

namespace twinex {

struct Io;
struct Journal;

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

// A history file is read as one text. One longer than that (an older rotation could leave one a
// line over) keeps its newest whole lines that fit: the oldest lines go, as the rotation drops
// lines, and the file is written without them. One longer than this was never a history file.
inline constexpr std::size_t kMostMendedHistoryBytes = 65535;
struct Mended {
  std::size_t lines = 0;  // left out, oldest first
  std::size_t bytes = 0;
};
// Cuts bytes to its newest whole lines that a run can read; says what it left out.
Mended fit_to_text_limit(std::string& bytes);
// Where a key line stands: the history file that held it when the view was read (0 is
// TWINEX.D1; -1 for a line the run added itself), and its line there, counted from 1 by CR LF.
struct HitPlace {
  int file = -1;
  std::size_t line = 0;
  Text stored;  // the line, from its number field to its line break
};

struct HitList {
  // Made for every bulletin: only the members are set, not the room of the own place as well.
  HitList() noexcept {}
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

// What a run reads its history for. A dry run keeps the stored line of each hit for the operator;
// the journal of an unfinished commit a dry run does not apply stands for the files it would
// leave.
struct HistoryReading {
  bool dry_run = false;
  const Journal* pending = nullptr;
};

class HistoryView {
 public:
  // The earlier message numbers of key, after which the key line for msg_text is recorded.
  HitList search_and_record(Io& io, HistoryReading reading, const Text& msg_text, const Text& key);

  // The files as the run leaves them. Only they are written at the end: when the view rotated,
  // every one of the five (an absent one is deleted), otherwise TWINEX.D5 alone.
  struct FinalFile {
    int index = 0;  // 0 is TWINEX.D1
    bool present = false;
    const std::string* bytes = nullptr;
  };
  std::vector<FinalFile> changed_files() const;
  bool changed() const;
  // Every search from now on tells where its hits stand (HitList::places), for the operator who
  // asks why a bulletin was judged as it was.
  void tell_places() { tell_places_ = true; }

 private:
  struct File {
    bool present = false;
    bool mended = false;  // read longer than a run reads: written again as fit_to_text_limit cut it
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

  void load(Io& io, HistoryReading reading, const Text& first_key);
  void read_file(Io& io, const Text& name, File& file);
  // Where each CR LF of each file stands, as the files were read.
  using FileBreaks = std::array<std::vector<uint16_t>, kHistoryFiles>;
  void enter_files(std::size_t shortest, const FileBreaks* breaks = nullptr);
  void search(Io& io, bool dry_run, const Text& msg_text, const Text& key, bool key_has_cr,
              HitList& hits, bool& own_line_seen);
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
  std::vector<Match> matches_;       // of the key in hand: newest file first, file order within
  LineIndex::KeyHashes key_hashes_;  // of the key in hand, when it was looked up in the index
  // Of the four files before the newest: the oldest one present, and the newest one too long to
  // be searched (-1: none).
  struct Older {
    int oldest = -1;
    int too_long = -1;
  };
  Older older_;
};

}  // namespace twinex
