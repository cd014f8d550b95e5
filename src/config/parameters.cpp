/*
 * Turns the lines of the parameter file into three fields: a line is matched to a key by its
 * start, and the text after its equals sign replaces that key's field. Lines with no known key are
 * skipped. The two required values are checked after the file is closed, so a missing one leaves
 * no channel open.
 */
#include "config/parameters.hpp"

#include "prim/error.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"

namespace twinex {

namespace {
constexpr long kValueWidth = 60;
constexpr int kKnownKeys = 3;

// A run without a call sign would address its report to nobody, and one without an index would
// check nothing: either stops the run while it starts, naming the key.
void require_value(Io& io, const Text& value, const char* key) {
  if (!value.empty()) return;
  io.file_in_use.set(Text(key) + Text(" in ") + file_name::kParameters);
  raise_error(err::kFileNotFound,
              std::string("no ") + key +
                  " line with a value (reading stops after the third recognised line)");
}

// The field a key sets, in the order of kParameterKeys.
Text* field_of(Parameters& parameters, std::string_view key) {
  if (key == kParameterKeys[0]) return &parameters.sign;
  if (key == kParameterKeys[1]) return &parameters.index_path;
  if (key == kParameterKeys[2]) return &parameters.message_directory;
  return nullptr;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}
}  // namespace

std::string_view parameter_key(const Text& line) {
  // Eight characters are enough for the longest key, MSG_FILE; a line such as MSG_DIRS=X still
  // sets MSG_DIR.
  const Text u = upper(left(line, 8));
  for (const std::string_view key : kParameterKeys) {
    if (u.view().starts_with(key)) return key;
  }
  return {};
}

Text parameter_value(const Text& line) {
  const Text u = upper(line);
  const long start = find(u, Text("=")) + 1;
  // The cut comes before the trimming, so blanks after the equals sign use up width: with two of
  // them, at most 58 characters remain.
  const Text cut = mid(u, start, kValueWidth);
  std::string_view value = cut.view();
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  return Text(value);
}

bool starts_with_byte_order_mark(const Text& line) {
  return line.view().starts_with(kByteOrderMark);
}

Text without_byte_order_mark(const Text& line) {
  return starts_with_byte_order_mark(line) ? Text(line.view().substr(kByteOrderMark.size())) : line;
}

void read_parameters(Io& io, Parameters& parameters) {
  io.file_in_use.set(file_name::kParameters);
  io.files.open_following_links(file_name::kParameters, channel::kConfig, OpenMode::kInput);
  int recognised = 0;
  for (bool first = true; recognised < kKnownKeys && !io.files.at_end(channel::kConfig);
       first = false) {
    Text line = io.files.read_line(channel::kConfig);
    // The mark goes before the trim, since left in place it would keep the first line from
    // starting with its key.
    if (first) line = without_byte_order_mark(line);
    line = trim_left(line);
    if (Text* field = field_of(parameters, parameter_key(line))) {
      *field = parameter_value(line);
      // Lines are counted, not distinct keys: ZQ_SIGN twice and then MSG_DIR makes three, and a
      // MSG_FILE line below them is not read.
      ++recognised;
    }
  }
  io.files.close_all();
  require_value(io, parameters.sign, "ZQ_SIGN");
  require_value(io, parameters.index_path, "MSG_FILE");
}

}  // namespace twinex
