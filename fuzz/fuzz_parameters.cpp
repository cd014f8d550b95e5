// PARMS.ZQ of arbitrary bytes through the parameter reader: a sound result or a raised error.
#include <cstddef>
#include <cstdint>

#include "config/parameters.hpp"
#include "fuzz_support.hpp"

namespace {

using twinex::Text;
using twinex::fuzzing::check;

// A value as the reader keeps it: upper case, trimmed, at most 60 bytes, never a line break.
void check_value(const Text& v) {
  check(v.size() <= 60, "a parameter value is at most 60 bytes");
  for (const char c : v.view()) {
    check(!(c >= 'a' && c <= 'z'), "a parameter value is upper case");
    check(c != '\r' && c != '\0' && c != '\x1a', "no CR, NUL or Ctrl-Z in a parameter value");
  }
  if (!v.empty()) {
    check(v.view().front() != ' ' && v.view().back() != ' ', "a parameter value is trimmed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  twinex::fuzzing::write_file("PARMS.ZQ",
                              std::string_view(reinterpret_cast<const char*>(data), size));
  twinex::fuzzing::Machine m;
  twinex::RunState st;
  try {
    twinex::read_parameters(st, m.io);
  } catch (const twinex::RunError& e) {
    // Only a line longer than the longest text fails.
    check(e.number() == twinex::err::kIllegalCall, "the only failure is an overlong line");
    twinex::fuzzing::close_everything(m);
    return 0;
  }
  check(st.last_file == Text("PARMS.ZQ"), "the last file is the parameter file");
  check_value(st.sign);
  check_value(st.index_path);
  check_value(st.message_directory);
  // The reader closes what it opened: the channel is free again.
  m.files.open(Text("PARMS.ZQ"), twinex::channel::kConfig, twinex::OpenMode::kInput);
  m.files.close_all();
  return 0;
}
