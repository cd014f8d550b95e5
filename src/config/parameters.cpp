#include "config/parameters.hpp"

#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
constexpr long kValueWidth = 60;
constexpr int kKnownKeys = 3;

Text value_of(const Text& line) {
  const Text u = upper(line);
  const long start = find(u, Text("=")) + 1;
  return trim_left(trim_right(mid(u, start, kValueWidth)));
}

// A run without a call sign would address its report to nobody, and one without an index would
// check nothing: either stops the run while it starts, naming the key.
void require_value(RunState& st, const Text& value, const char* key) {
  if (!value.empty()) return;
  st.last_file = Text(key) + Text(" in ") + file_name::kParameters;
  raise_error(err::kFileNotFound,
              std::string("no ") + key +
                  " line with a value (reading stops after the third recognised line)");
}

// The field a line sets, or nullptr when the line is none of the three keys.
Text* target_for(RunState& st, const Text& line) {
  const Text u = upper(line);
  if (left(u, 7) == Text("ZQ_SIGN")) return &st.sign;
  if (left(u, 8) == Text("MSG_FILE")) return &st.index_path;
  if (left(u, 7) == Text("MSG_DIR")) return &st.message_directory;
  return nullptr;
}
}  // namespace

void read_parameters(RunState& st, Io& io) {
  st.last_file = file_name::kParameters;
  io.files.open_following_links(file_name::kParameters, channel::kConfig, OpenMode::kInput);
  int recognised = 0;
  while (recognised < kKnownKeys && !io.files.at_end(channel::kConfig)) {
    const Text line = trim_left(io.files.read_line(channel::kConfig));
    if (Text* target = target_for(st, line)) {
      *target = value_of(line);
      ++recognised;
    }
  }
  io.files.close_all();
  require_value(st, st.sign, "ZQ_SIGN");
  require_value(st, st.index_path, "MSG_FILE");
}

}  // namespace twinex
