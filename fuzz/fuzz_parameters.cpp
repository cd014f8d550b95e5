// PARMS.ZQ of arbitrary bytes through the parameter reader, and the index path it gives through
// the name lookup: a sound result or a raised error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/parameters.hpp"
#include "fuzz_support.hpp"

namespace {

using twinex::Text;
using twinex::fuzzing::check;

// A value as the reader keeps it: upper case, trimmed of spaces and tabs, at most 60 bytes, never
// a line break.
void check_value(const Text& v) {
  check(v.size() <= 60, "a parameter value is at most 60 bytes");
  for (const char c : v.view()) {
    check(!(c >= 'a' && c <= 'z'), "a parameter value is upper case");
    check(c != '\r' && c != '\0' && c != '\x1a', "no CR, NUL or Ctrl-Z in a parameter value");
  }
  if (!v.empty()) {
    check(v.view().front() != ' ' && v.view().back() != ' ', "a parameter value is trimmed");
    check(v.view().front() != '\t' && v.view().back() != '\t',
          "a parameter value is trimmed of tabs too");
  }
}

// The index path looked up as the scan would, with drive C: standing for the scratch directory:
// a path or a clear error. Paths that could leave the scratch directory (from the root, or
// through "..") are not looked up, so that the target only ever reads its own files.
void look_up_index(twinex::fuzzing::Machine& m, const Text& path) {
  const std::string_view p = path.view();
  if (p.empty() || p[0] == '/' || p[0] == '\\' || p.find("..") != std::string_view::npos) return;
  const twinex::EnvLookup drives = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TWINEX_DRIVE_C") return std::string(".");
    return std::nullopt;
  };
  try {
    const twinex::ResolvedName resolved = twinex::resolve_name(m.fs, path, drives);
    check(!resolved.path.empty(), "a name that resolves has a path");
  } catch (const twinex::RunError& e) {
    const int n = e.number();
    check(n == twinex::err::kPathNotFound || n == twinex::err::kBadFileName ||
              n == twinex::err::kBadFileNumber || n == twinex::err::kDeviceIo,
          "a path that cannot be looked up raises 52, 57, 64 or 76");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  twinex::fuzzing::write_file("PARMS.ZQ",
                              std::string_view(reinterpret_cast<const char*>(data), size));
  twinex::fuzzing::Machine m;
  twinex::Parameters read;
  try {
    twinex::read_parameters(m.io, read);
    check(!read.sign.empty() && !read.index_path.empty(), "a run has a call sign and an index");
    check(m.io.file_in_use.name() == Text("PARMS.ZQ"), "the last file is the parameter file");
  } catch (const twinex::RunError& e) {
    if (e.number() == twinex::err::kIllegalCall) {  // a line longer than the longest text
      twinex::fuzzing::close_everything(m);
      return 0;
    }
    // Otherwise the file was read whole, and a key it lacks is named.
    check(e.number() == twinex::err::kFileNotFound, "a missing key stops the run with 53");
    check(m.io.file_in_use.name() ==
              Text(read.sign.empty() ? "ZQ_SIGN in PARMS.ZQ" : "MSG_FILE in PARMS.ZQ"),
          "the key missing first is named");
    check(read.sign.empty() || read.index_path.empty(), "only a missing key stops the run");
  }
  check_value(read.sign);
  check_value(read.index_path);
  check_value(read.message_directory);
  look_up_index(m, read.index_path);
  // The reader closes what it opened: the channel is free again.
  m.files.open(Text("PARMS.ZQ"), twinex::channel::kConfig, twinex::OpenMode::kInput);
  m.files.close_all();
  return 0;
}
