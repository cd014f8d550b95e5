// The key history over arbitrary bytes as TWINEX.D5 and TWINEX.D4: two searches (the second for
// the same key under the next message number, so that it meets the line the first one recorded),
// each compared with a plain substring search over a model of the files, an occurrence counting
// where it starts a key line; then the recorded lines and any rotation are written out, and the
// files must be what the model says.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dupe/history.hpp"
#include "dupe/journal.hpp"
#include "fuzz_support.hpp"
#include "run/run.hpp"

namespace {

using twinex::Text;
using twinex::fuzzing::check;

struct ModelFile {
  bool present = false;
  std::string bytes;
};

// The five files as the run sees them, newest last.
struct Model {
  std::array<ModelFile, twinex::kHistoryFiles> files;

  // The hits for key, or nullopt when a file is too long to be read whole.
  std::optional<std::vector<std::string>> search(const std::string& msg, const std::string& key,
                                                 bool& own_line_seen) const {
    std::vector<std::string> hits;
    for (std::size_t i = files.size(); i-- > 0;) {
      const ModelFile& f = files[i];
      if (!f.present) continue;
      if (f.bytes.size() > twinex::kMaxTextLength) return std::nullopt;
      for (std::size_t at = f.bytes.find(key); at != std::string::npos;
           at = f.bytes.find(key, at + 1)) {
        // An occurrence counts where it starts a key line: after the number field, at byte 6 or 5
        // bytes after a CR LF.
        if (at != 5 && (at < 7 || f.bytes.compare(at - 7, 2, "\r\n") != 0)) continue;
        std::string entry = f.bytes.substr(at - 5, 5);
        entry.erase(0, entry.find_first_not_of(' ') == std::string::npos
                           ? entry.size()
                           : entry.find_first_not_of(' '));
        if (entry == msg) {
          own_line_seen = true;
        } else if (hits.size() < static_cast<std::size_t>(twinex::kMaxHits)) {
          hits.push_back(entry);
        }
      }
    }
    return hits;
  }

  void record(const std::string& line) {
    ModelFile& newest = files.back();
    newest.present = true;
    newest.bytes += line;
    if (static_cast<long>(newest.bytes.size()) > twinex::kRotateAbove) {
      for (std::size_t i = 0; i + 1 < files.size(); ++i) files[i] = files[i + 1];
      files.back() = ModelFile{};
    }
  }
};

std::string history_line(const std::string& msg, const std::string& key) {
  return std::string(5 - msg.size(), ' ') + msg + key + "\r\n";
}

// One search and record, checked against the model. False when the search had to fail.
bool search_once(twinex::HistoryView& view, twinex::RunState& st, twinex::fuzzing::Machine& m,
                 Model& model, long number, const std::string& key) {
  const std::string msg(twinex::msg_text(static_cast<twinex::Real>(number)).view());
  bool own_line_seen = false;
  const auto expected = model.search(msg, key, own_line_seen);
  twinex::HitList hits;
  try {
    hits = view.search_and_record(m.io, history_reading(st), Text(msg), Text(key));
  } catch (const twinex::RunError& e) {
    check(!expected.has_value(), "files that fit a text are searched");
    check(e.number() == twinex::err::kIllegalCall, "an overlong history file raises error 5");
    return false;
  }
  check(expected.has_value(), "an overlong history file is refused");
  check(hits.count() <= twinex::kMaxHits, "at most 20 hits");
  check(hits.entries.size() == expected->size(), "as many hits as the key has earlier lines");
  for (std::size_t i = 0; i < hits.entries.size(); ++i) {
    check(hits.entries[i].size() <= 5, "a hit entry is at most 5 bytes");
    check(hits.entries[i].view() == (*expected)[i], "each hit is the entry in front of its line");
  }
  if (!own_line_seen) model.record(history_line(msg, key));
  return true;
}

std::string filler(std::size_t length) {
  std::string bytes;
  while (bytes.size() < length) bytes += " 9999FILLER < LINES = OF THE HISTORY\r\n";
  bytes.resize(length);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto& names = twinex::file_name::kHistory;
  twinex::fuzzing::clear_scratch();

  FuzzedDataProvider in(data, size);
  const auto flags = in.ConsumeIntegral<uint8_t>();
  const long number = in.ConsumeIntegralInRange<long>(0, 65535);
  const std::string key = in.ConsumeRandomLengthString(6) + " < " +
                          in.ConsumeRandomLengthString(6) + " = " +
                          in.ConsumeRandomLengthString(128);
  Model model;
  ModelFile& d5 = model.files[4];
  ModelFile& d4 = model.files[3];
  d5.present = (flags & 0x20) != 0;
  d4.present = (flags & 0x40) != 0;
  // Now and then a newest file close to its limit, so that the run rotates the files.
  const auto near_limit = in.ConsumeIntegral<uint8_t>();
  if (near_limit >= 0xF0) d5.bytes = filler(31800 + (near_limit - 0xF0) * 16u);
  for (int i = 0; i < (flags & 0x1F); ++i) d4.bytes += history_line(std::to_string(100 + i), key);
  d5.bytes += in.ConsumeRandomLengthString(in.remaining_bytes());
  d4.bytes += in.ConsumeRemainingBytesAsString();
  for (const std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    if (model.files[i].present) {
      twinex::fuzzing::write_file(names[i].str(), model.files[i].bytes);
    } else {
      model.files[i].bytes.clear();
    }
  }

  twinex::fuzzing::Machine m;
  twinex::RunState st;
  twinex::HistoryView& view = st.history;
  if (!search_once(view, st, m, model, number, key)) return 0;
  if (!search_once(view, st, m, model, (number + 1) % 65536, key)) return 0;
  try {
    twinex::commit(st, m.io);
  } catch (const twinex::RunError&) {
    twinex::fuzzing::fail("the history is written out");
  }
  // The history files as the model has them, the checkpoint, and nothing else.
  std::map<std::string, std::string> files = twinex::fuzzing::scratch_files();
  check(files.erase("LAST.DUP") == 1, "the checkpoint is written with the history");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto on_disk = files.find(names[i].str());
    check((on_disk != files.end()) == model.files[i].present, "each history file is there or not");
    if (on_disk == files.end()) continue;
    check(on_disk->second == model.files[i].bytes, "each history file holds its lines");
    files.erase(on_disk);
  }
  check(files.empty(), "no draft or journal is left behind");
  return 0;
}
