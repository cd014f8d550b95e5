#include "run/init.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "index/checkpoint.hpp"
#include "index/scan.hpp"
#include "prim/signals.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
struct KeyLine {
  Text msg_text;
  Text key;
};

// The files that show the host was checked before, or that a run's commit is unfinished.
std::optional<std::string> reason_to_refuse(Io& io) {
  io.file_in_use.set(file_name::kJournal);
  if (io.files.exists(file_name::kJournal)) {
    return "TWINEX.JNL is there: a run's commit is unfinished (a run of twinex finishes it)";
  }
  io.file_in_use.set(file_name::kCheckpoint);
  if (io.files.exists(file_name::kCheckpoint)) {
    return "LAST.DUP is there: the host has been checked before";
  }
  for (const Text& name : file_name::kHistory) {
    io.file_in_use.set(name);
    if (io.files.exists(name)) {
      return std::string(name.view()) + " is there: the host has a key history already";
    }
  }
  return std::nullopt;
}

// The eligible bulletins of a first run's walk, newest first, as far back as the history could
// hold them at most. A message number met again with the same key is left out: a run records the
// newer one's line and judges the older one by it, so it is no line of its own.
std::vector<KeyLine> newest_bulletins(RunState& st, Io& io) {
  std::vector<KeyLine> found;
  std::unordered_set<std::string> lines;  // number and key of each taken
  std::size_t bytes = 0;
  walk_bulletins(walk_rules(st), st.walk, io, [&](int64_t, const RecordView& record) {
    if (bytes > kMostKeptBytes) return Visit::kStop;
    Text number = msg_text(record.message_number());
    Text key = bulletin_key(record);
    if (!lines.insert(number.str() + " " + key.str()).second) return Visit::kNext;
    bytes += history_line_length(key);
    found.push_back(KeyLine{std::move(number), std::move(key)});
    return Visit::kNext;
  });
  io.file_in_use.set(st.index_path);
  io.files.close_all();
  return found;
}

// Records the newest lines that fit, oldest first, through the run's own history view: the
// files are then what runs over those bulletins, one after another, would have left.
std::size_t record_newest(RunState& st, Io& io, const std::vector<KeyLine>& newest_first) {
  std::vector<std::size_t> lengths;
  lengths.reserve(newest_first.size());
  for (const KeyLine& line : newest_first) lengths.push_back(history_line_length(line.key));
  const std::size_t kept = lines_kept_from_empty(lengths);
  for (std::size_t i = kept; i-- > 0;) {
    st.history.search_and_record(io, history_reading(st), newest_first[i].msg_text,
                                 newest_first[i].key);
    stop_if_signalled();
  }
  return kept;
}

std::string summary(const RunState& st, const std::vector<KeyLine>& newest_first,
                    std::size_t kept) {
  std::string line = "twinex: --init: ";
  if (st.dry_run) line += "dry run: ";
  line += kept == 0 ? std::string("no bulletin")
                    : std::to_string(kept) + (kept == 1 ? " bulletin" : " bulletins");
  line += st.dry_run ? " would be taken" : " taken";
  if (kept > 0) {
    line += ", messages " + newest_first[kept - 1].msg_text.str() + " to " +
            newest_first.front().msg_text.str();
  }
  line += ", checkpoint " + msg_text(st.walk.new_checkpoint).str();
  if (st.dry_run) line += "; no file changed";
  return line + "\n";
}

int set_up(RunState& st, Io& io) {
  if (const auto reason = reason_to_refuse(io)) {
    io.screen.report_error(Text("twinex: --init refused: " + *reason));
    return kExitConfiguration;
  }
  take_parameters(st, io);
  st.type_exclusion = read_type_exclusion(io).value_or(kDefaultTypeExclusion);
  io.files.close_all();
  install_run_trap(st);
  const std::vector<KeyLine> newest_first = newest_bulletins(st, io);
  const std::size_t kept = record_newest(st, io, newest_first);
  stop_if_signalled();
  if (!st.dry_run) commit(st, io);
  io.files.close_all();
  io.screen.emit(summary(st, newest_first, kept));
  return kExitOk;
}
}  // namespace

int set_up_host(Io& io, bool dry_run) {
  const ReadingOnly reading(io.files, dry_run);
  RunState st;
  io.file_in_use.set(file_name::kParameters);
  st.dry_run = dry_run;
  st.setting_up = true;
  return under_traps(st, io, [&] { return set_up(st, io); });
}

}  // namespace twinex
