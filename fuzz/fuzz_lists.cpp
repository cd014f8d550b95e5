// List files of arbitrary bytes through the list readers: NOTA.DUP as an exemption list and
// NOTYPE.DUP as the type exclusion text, each compared with what its lines should give.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "config/lists.hpp"
#include "fuzz_support.hpp"

namespace {

using twinex::Text;
using twinex::fuzzing::check;

// A line as a list reader takes it: the first line of the file without the UTF-8 byte order
// mark an editor may have put in front of it. An overlong line is refused as read, mark and all.
std::string as_taken(const std::string& line, bool first) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return first && std::string_view(line).starts_with(kMark) ? line.substr(kMark.size()) : line;
}

// The entries of a list: every line that sorts after a single space, at most 49 of them; nullopt
// when an overlong line is met before the list is full.
std::optional<std::vector<std::string>> expected_entries(const std::vector<std::string>& lines) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (entries.size() == static_cast<std::size_t>(twinex::kMaxListEntries)) break;
    if (lines[i].size() > twinex::kMaxTextLength) return std::nullopt;
    const std::string line = as_taken(lines[i], i == 0);
    if (twinex::compare(Text(line), Text(" ")) > 0) entries.push_back(line);
  }
  return entries;
}

// The type exclusion text: the first line that is not empty, upper-cased; empty when none.
std::optional<std::string> expected_types(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > twinex::kMaxTextLength) return std::nullopt;
    const std::string line = as_taken(lines[i], i == 0);
    if (!line.empty()) return std::string(twinex::upper(Text(line)).view());
  }
  return std::string();
}

void exemption_list(twinex::fuzzing::Machine& m, const std::vector<std::string>& lines) {
  const auto expected = expected_entries(lines);
  std::vector<Text> entries;
  try {
    entries = twinex::read_list(m.io, Text("NOTA.DUP"));
  } catch (const twinex::RunError& e) {
    check(!expected.has_value(), "a list with lines that fit is read");
    check(e.number() == twinex::err::kIllegalCall, "an overlong list line raises error 5");
    twinex::fuzzing::close_everything(m);
    return;
  }
  check(expected.has_value(), "an overlong list line is refused");
  check(m.io.file_in_use.name() == Text("NOTA.DUP"), "the last file is the list");
  check(entries.size() == expected->size(), "the list has the expected number of entries");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    check(entries[i].view() == (*expected)[i], "each list entry is its line");
  }
}

void type_exclusion(twinex::fuzzing::Machine& m, const std::vector<std::string>& lines) {
  const auto expected = expected_types(lines);
  Text types;
  try {
    types = twinex::read_type_exclusion(m.io).value();
  } catch (const twinex::RunError& e) {
    check(!expected.has_value(), "a type list with a first line that fits is read");
    check(e.number() == twinex::err::kIllegalCall, "an overlong type line raises error 5");
    twinex::fuzzing::close_everything(m);
    return;
  }
  check(expected.has_value(), "an overlong type line is refused");
  check(types.view() == *expected, "the type exclusion text is the first non-empty line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  twinex::fuzzing::write_file("NOTA.DUP", bytes);
  twinex::fuzzing::write_file("NOTYPE.DUP", bytes);
  const std::vector<std::string> lines = twinex::fuzzing::reference_lines(bytes);
  twinex::fuzzing::Machine m;
  exemption_list(m, lines);
  type_exclusion(m, lines);
  // Every list reader closes what it opened.
  m.files.open(Text("NOTA.DUP"), twinex::channel::kConfig, twinex::OpenMode::kInput);
  m.files.close_all();
  return 0;
}
