// A whole run over a message index of arbitrary bytes, with a fixed parameter file and lists.
// The run must end with status 0, 1 or 2 and never crash; a report-only run leaves the index
// byte for byte as it was; a hold run changes nothing but the status bytes and the hold marker of
// records not held before, and never record 1, a partial record or the length.
//
// The first byte is the setting: its value modulo 3 is the run mode; then (value / 3) holds the
// flags: 1 a checkpoint, 2 the index bytes after record 1 repeated to more than 256 records (so
// that the walk crosses the blocks it reads ahead), 4 the run done again over the same files with
// every read and write cut short, which must make no difference at all. The rest is the index.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz_support.hpp"
#include "index/index_record.hpp"
#include "run/run.hpp"

namespace {

using twinex::fuzzing::check;

constexpr std::string_view kParameters = "ZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n";
constexpr std::size_t kLargeIndex = 70000;

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  twinex::fuzzing::write_file("PARMS.ZQ", kParameters);
  twinex::fuzzing::write_file("NOTYPE.DUP", "PT\r\n");
  twinex::fuzzing::write_file("NOTA.DUP", "NET\r\nTEST\r\n");
  twinex::fuzzing::write_file("NOHOLD.DUP", "WX\r\n");
}

bool is_hold_byte(std::size_t offset) {
  return offset == twinex::field::kStatusA || offset == twinex::field::kStatusB ||
         offset == twinex::field::kHoldMarker;
}

struct Outcome {
  int status = -1;
  std::map<std::string, std::string> files;  // every file of the directory afterwards

  std::optional<std::string> file(const std::string& name) const {
    const auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// One run from a clean start: only the fixed files, the index and perhaps a checkpoint.
Outcome run_once(const char* tail, bool checkpoint, const std::string& index,
                 std::size_t transfer_limit) {
  twinex::fuzzing::clear_scratch({"PARMS.ZQ", "NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP"});
  if (checkpoint) twinex::fuzzing::write_file("LAST.DUP", " 100\r\n");
  twinex::fuzzing::write_file("MAIL.DAT", index);
  twinex::fuzzing::Machine m(transfer_limit);
  Outcome outcome;
  outcome.status = twinex::run_twinex(m.io, twinex::Text(tail));
  outcome.files = twinex::fuzzing::scratch_files();
  return outcome;
}

void check_index(const std::string& before, const std::string& after, bool report_only) {
  if (report_only) {
    check(after == before, "a report-only run leaves the index unchanged");
    return;
  }
  check(after.size() == before.size(), "a hold run keeps the index length");
  const auto record = static_cast<std::size_t>(twinex::kRecordLength);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    check(i >= record, "record 1 is never written");
    check(i / record * record + record <= before.size(), "a partial record is never written");
    check(is_hold_byte(i % record), "a hold changes only the status bytes and the marker");
    const std::size_t marker = i / record * record + twinex::field::kHoldMarker;
    check(static_cast<unsigned char>(after[marker]) == twinex::kHeldMarker,
          "a changed record carries the hold marker");
    check(static_cast<unsigned char>(before[marker]) != twinex::kHeldMarker,
          "a record held before is not held again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  set_up_once();
  if (size == 0) return 0;
  static const char* const kTails[] = {"", "/H", "/V"};
  const char* tail = kTails[data[0] % 3];
  const bool report_only = data[0] % 3 == 0;
  const int flags = data[0] / 3;
  const bool checkpoint = (flags & 1) != 0;
  std::string index(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto record = static_cast<std::size_t>(twinex::kRecordLength);
  if ((flags & 2) != 0 && index.size() > record) {
    const std::string unit = index.substr(record);  // record 1 stays the only first record
    while (index.size() < kLargeIndex) index += unit;
  }

  const Outcome outcome = run_once(tail, checkpoint, index, 0);
  const int status = outcome.status;
  check(status == 0 || status == 1 || status == 2, "the run ends with status 0, 1 or 2");
  check(outcome.file("ERROR.LOG").has_value() == (status == 2),
        "a failed scan, and only that, is logged");
  if (status == 0) {
    for (const auto& [name, bytes] : outcome.files) {
      check(name.find('$') == std::string::npos && name != "TWINEX.JNL",
            "a finished run leaves no draft and no journal behind");
    }
  }
  const auto after = outcome.file("MAIL.DAT");
  check(after.has_value(), "the index is still there");
  check_index(index, *after, report_only);
  if (status == 0) {
    const auto line = outcome.file("LAST.DUP");
    check(line.has_value() && line->size() >= 4 && line->back() == '\n',
          "a finished run leaves its checkpoint line");
  }

  if ((flags & 4) != 0) {
    const std::size_t limit = 7 + static_cast<std::size_t>(flags >> 3) * 37;
    const Outcome cut_short = run_once(tail, checkpoint, index, limit);
    check(cut_short.status == status, "short reads and writes end the run the same way");
    check(cut_short.files == outcome.files, "short reads and writes leave the same files");
  }
  return 0;
}
