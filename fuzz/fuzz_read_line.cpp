// read_line and at_end over a file of arbitrary bytes, compared line by line with an independent
// reading of the same bytes. The first two bytes can put a filler in front of the rest, so that
// line ends, Ctrl-Z and NUL bytes also fall on the reader's 32 KiB buffer boundary, and so that a
// line can run past the longest text: a first byte of 0xFE or 0xFF, then the filler's length.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

namespace {

using twinex::Text;
using twinex::fuzzing::check;

constexpr std::size_t kBoundary = 32768;  // a multiple of the reader's buffer size

std::string file_bytes(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size < 2 || data[0] < 0xFE) return std::string(input);
  // Ends a little before or after the boundary: short lines (0xFE), or one long line (0xFF).
  const std::size_t length = kBoundary - 128 + data[1];
  std::string bytes;
  if (data[0] == 0xFE) {
    while (bytes.size() < length) bytes += "FILLER\r\n";
    bytes.resize(length);
  } else {
    bytes.assign(length, 'X');
  }
  bytes.append(input.substr(2));
  return bytes;
}

// Reads the whole file and compares every line with the reference.
void read_all(const std::string& bytes) {
  const std::vector<std::string> expected = twinex::fuzzing::reference_lines(bytes);
  twinex::fuzzing::Machine m;
  constexpr int kChannel = 1;
  m.files.open(Text("LINES.TXT"), kChannel, twinex::OpenMode::kInput);
  std::size_t count = 0;
  while (!m.files.at_end(kChannel)) {
    check(count < expected.size(), "no more lines than the bytes hold");
    const bool fits = expected[count].size() <= twinex::kMaxTextLength;
    try {
      const Text line = m.files.read_line(kChannel);
      check(fits, "an overlong line is refused");
      check(line.view() == expected[count], "each line is read as it stands in the file");
      check(line.view().find_first_of(std::string_view("\r\0\x1a", 3)) == std::string_view::npos,
            "a line holds no CR, NUL or Ctrl-Z");
      check(line.view().find('\n') == std::string_view::npos, "a line ended by LF holds no LF");
    } catch (const twinex::RunError& e) {
      check(!fits, "a line that fits is read");
      check(e.number() == twinex::err::kIllegalCall, "an overlong line raises error 5");
      m.files.close_all();
      return;
    }
    ++count;
  }
  check(count == expected.size(), "every line is read before the end");
  check(m.files.at_end(kChannel), "the end stays the end");
  try {
    m.files.read_line(kChannel);
    twinex::fuzzing::fail("reading at the end raises an error");
  } catch (const twinex::RunError& e) {
    check(e.number() == twinex::err::kPastEnd, "reading at the end raises error 62");
  }
  check(m.files.at_end(kChannel), "the end stays the end after a failed read");
  m.files.close_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes = file_bytes(data, size);
  twinex::fuzzing::write_file("LINES.TXT", bytes);
  read_all(bytes);
  return 0;
}
