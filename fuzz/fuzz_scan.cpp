// A whole run over a message index of arbitrary bytes, with a fixed parameter file and lists.
// The first byte picks the run mode and whether a checkpoint is there; the rest is the index.
// The run must end with status 0, 1 or 2 and never crash; a report-only run leaves the index
// byte for byte as it was; a hold run changes nothing but the status bytes and the hold marker,
// and never record 1 or the length.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "index/index_record.hpp"
#include "run/run.hpp"

namespace {

using twinex::fuzzing::check;

constexpr std::string_view kParameters = "ZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n";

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  set_up_once();
  if (size == 0) return 0;
  static const char* const kTails[] = {"", "/H", "/V"};
  const char* tail = kTails[data[0] % 3];
  const bool report_only = data[0] % 3 == 0;
  const std::string index(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (const char* name : {"TWINEX.D1", "TWINEX.D2", "TWINEX.D3", "TWINEX.D4", "TWINEX.D5",
                           "TWINEX.OUT", "ERROR.LOG", "LAST.DUP", "LAST.$$$"}) {
    twinex::fuzzing::remove_file(name);
  }
  if ((data[0] / 3) % 2 != 0) twinex::fuzzing::write_file("LAST.DUP", " 100\r\n");
  twinex::fuzzing::write_file("MAIL.DAT", index);

  twinex::fuzzing::Machine m;
  const int status = twinex::run_twinex(m.io, twinex::Text(tail));
  check(status == 0 || status == 1 || status == 2, "the run ends with status 0, 1 or 2");
  check(twinex::fuzzing::read_file("ERROR.LOG").has_value() == (status == 2),
        "a failed scan, and only that, is logged");

  const auto after = twinex::fuzzing::read_file("MAIL.DAT");
  check(after.has_value(), "the index is still there");
  if (report_only) {
    check(*after == index, "a report-only run leaves the index unchanged");
  } else {
    check(after->size() == index.size(), "a hold run keeps the index length");
    const auto record = static_cast<std::size_t>(twinex::kRecordLength);
    for (std::size_t i = 0; i < index.size(); ++i) {
      if ((*after)[i] == index[i]) continue;
      check(i >= record, "record 1 is never written");
      check(i / record * record + record <= index.size(), "a partial record is never written");
      check(is_hold_byte(i % record), "a hold changes only the status bytes and the marker");
      const std::size_t marker = i / record * record + twinex::field::kHoldMarker;
      check(static_cast<unsigned char>((*after)[marker]) == twinex::kHeldMarker,
            "a changed record carries the hold marker");
      check(static_cast<unsigned char>(index[marker]) != twinex::kHeldMarker,
            "a record held before is not held again");
    }
  }
  if (status == 0) {
    const auto checkpoint = twinex::fuzzing::read_file("LAST.DUP");
    check(checkpoint.has_value() && checkpoint->size() >= 4 && checkpoint->back() == '\n',
          "a finished run leaves its checkpoint line");
  }
  return 0;
}
