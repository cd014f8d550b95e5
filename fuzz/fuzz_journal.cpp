// TWINEX.JNL of arbitrary bytes, as a run that stopped part-way through its commit may leave it.
// The decoder gives a journal or a raised error; a journal it gives encodes to bytes that decode
// to the same journal. Then a whole run over a small host that finds those bytes as its journal
// ends with status 0, 1 or 2, never a crash, and when it ends well it leaves no journal or draft.
#include <cstddef>
#include <cstdint>

#include "dupe/journal.hpp"
#include "fuzz_support.hpp"
#include "run/run.hpp"

namespace {

using twinex::fuzzing::check;

bool same(const twinex::Journal& a, const twinex::Journal& b) {
  if (a.checkpoint_line != b.checkpoint_line || a.files.size() != b.files.size() ||
      a.holds.size() != b.holds.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.holds.size(); ++i) {
    const auto& x = a.holds[i];
    const auto& y = b.holds[i];
    if (x.record_number != y.record_number || x.message_number != y.message_number ||
        x.hash != y.hash || x.old_bytes != y.old_bytes || x.new_bytes != y.new_bytes) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const auto& x = a.files[i];
    const auto& y = b.files[i];
    if (x.name != y.name || x.present != y.present || x.bytes != y.bytes) return false;
  }
  return true;
}

void decode(std::string_view bytes) {
  twinex::Journal journal;
  try {
    journal = twinex::decode_journal(bytes);
  } catch (const twinex::RunError& e) {
    check(e.number() == twinex::err::kPastEnd || e.number() == twinex::err::kIllegalCall,
          "a journal that cannot be read raises 62 (or 5 for an overlong checkpoint)");
    return;
  }
  const std::string again = twinex::encode_journal(journal);
  try {
    check(same(twinex::decode_journal(again), journal), "a journal survives its own layout");
  } catch (const twinex::RunError&) {
    twinex::fuzzing::fail("an encoded journal decodes");
  }
}

// Record 1, then three bulletins with one key.
std::string small_index() {
  std::string bytes(272, '\0');
  for (int number = 4709; number <= 4711; ++number) {
    std::string r(272, '\0');
    r[0] = static_cast<char>(number & 0xFF);
    r[1] = static_cast<char>(number >> 8);
    r[2] = 'B';
    r[9] = 3;
    r.replace(10, 3, "ALL");
    r[60] = 4;
    r.replace(61, 4, "W1AW");
    r[143] = 11;
    r.replace(144, 11, "WEATHER NET");
    bytes += r;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode(bytes);

  twinex::fuzzing::clear_scratch();
  twinex::fuzzing::write_file("PARMS.ZQ",
                              "ZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n");
  static const std::string index = small_index();
  twinex::fuzzing::write_file("MAIL.DAT", index);
  twinex::fuzzing::write_file("TWINEX.JNL", bytes);
  twinex::fuzzing::Machine m;
  const int status = twinex::run_twinex(m.io, twinex::Text("/V"));
  check(status == 0 || status == 1 || status == 2, "the run ends with status 0, 1 or 2");
  if (status == 0) {
    for (const auto& [name, content] : twinex::fuzzing::scratch_files()) {
      check(name.find('$') == std::string::npos && name != "TWINEX.JNL",
            "a finished run leaves no draft and no journal behind");
    }
  }
  return 0;
}
