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
#include <string>
#include <vector>

#include "prim/file_names.hpp"
#include "prim/text.hpp"

namespace twinex {

struct Io;
struct RunState;

inline constexpr int kHistoryFiles = file_name::kHistoryFiles;
inline constexpr int kMaxHits = 20;
inline constexpr long kRotateAbove = 32000;

struct HitList {
  std::vector<Text> entries;  // the text in front of each earlier occurrence, spaces removed
  std::vector<Text> lines;    // in a dry run: the stored line of each entry
  int count() const { return static_cast<int>(entries.size()); }
};

// Positions of every 8-byte string of a file, chained newest first, so that a key's
// occurrences are found without reading the whole file for each record.
class GramIndex {
 public:
  static constexpr std::size_t kGram = 8;
  void extend(const std::string& bytes);  // index what was added since the last call
  // Every start position of key in bytes, in file order.
  void occurrences(const std::string& bytes, std::string_view key,
                   std::vector<std::size_t>& out) const;

 private:
  std::vector<int32_t> head_;
  std::vector<int32_t> previous_;
  std::size_t indexed_ = 0;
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
    GramIndex grams;
  };

  void load(RunState& st, Io& io);
  void search(RunState& st, const Text& msg_text, const Text& key, HitList& hits,
              bool& own_line_seen);
  void record(const Text& line);
  void rotate_view();

  bool loaded_ = false;
  bool appended_ = false;
  bool rotated_ = false;
  std::array<File, kHistoryFiles> files_;  // [0] is TWINEX.D1
  std::vector<std::size_t> scratch_;
};

}  // namespace twinex
