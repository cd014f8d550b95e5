#include "run/check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/journal.hpp"
#include "index/checkpoint.hpp"
#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {

class Checker {
 public:
  Checker(Io& io, const Text& command_tail) : io_(io) {
    st_.dry_run = true;
    take_command_tail(st_, command_tail);
  }

  int run() {
    if (!step(name(file_name::kParameters), [&] { read_parameters(st_, io_); })) return finish();
    say("ZQ_SIGN: " + quoted(st_.sign));
    say("MSG_FILE: " + quoted(st_.index_path));
    say("MSG_DIR: " + quoted(st_.message_directory));
    index();
    if (step(name(file_name::kJournal), [&] { finish_unfinished_commit(st_, io_); })) journal();
    if (step(name(file_name::kCheckpoint), [&] { read_checkpoint(st_, io_); })) checkpoint();
    if (step("the lists", [&] { load_lists(st_, io_); })) lists();
    history();
    step(name(file_name::kReport), [&] { report(); });
    room();
    lock();
    return finish();
  }

 private:
  template <typename Step>
  bool step(const std::string& what, Step&& work) {
    try {
      work();
      return true;
    } catch (const RunError& e) {
      std::string why = "Couldn't find " + std::string(st_.last_file.view());
      if (!e.detail().empty()) why += " (" + e.detail() + ")";
      problem(what + ": " + why);
      io_.files.close_all();
      return false;
    }
  }

  void index() {
    const Text& path = st_.index_path;
    ResolvedName found;
    try {
      found = resolve_name(io_.files.file_system(), path, io_.files.environment());
    } catch (const RunError& e) {
      problem("index: " + std::string(path.view()) + " does not resolve: " + e.detail());
      return;
    }
    if (!found.found || !found.info.is_regular) {
      problem("index: " + std::string(path.view()) + " -> " + found.path +
              (found.found ? ": not a file" : ": no such file"));
      return;
    }
    say("index: " + std::string(path.view()) + " -> " + found.path +
        (found.info.read_only ? " (read-only: /H and /V would fail)" : ""));
    if (const int rc = io_.files.file_system().access(found.path, kMayRead); rc < 0) {
      problem("index: " + found.path + ": this user may not read it (" + why(rc) + ")");
      return;
    }
    if (st_.run_mode != kReportOnly) {
      const int rc =
          found.info.read_only ? -EACCES : io_.files.file_system().access(found.path, kMayWrite);
      if (rc < 0) {
        problem("index: " + found.path + ": this user may not write it (" + why(rc) +
                "): the hold of " + std::string(st_.command_tail.view()) + " would fail");
      }
    }
    step("index", [&] { index_contents(); });
  }

  void index_contents() {
    st_.last_file = st_.index_path;
    io_.files.open(st_.index_path, channel::kIndex, OpenMode::kRandom, kRecordLength,
                   IfMissing::kFail);
    const long records = io_.files.length(channel::kIndex) / kRecordLength;
    std::string line = "index: " + std::to_string(records) + " whole records";
    if (records >= 2) {
      const IndexRecord newest(io_.files.read_record(channel::kIndex, records));
      line += ", newest message " + std::string(msg_text(newest.message_number()).view());
    } else {
      line += ", nothing to check (record 1 is never checked)";
    }
    io_.files.close_all();
    say(line);
  }

  void journal() {
    if (!st_.pending_journal) {
      say(name(file_name::kJournal) + ": none");
      return;
    }
    say(name(file_name::kJournal) + ": an unfinished commit of " +
        std::to_string(st_.pending_journal->files.size()) +
        " history file(s) and the checkpoint; the next run finishes it");
  }

  void checkpoint() {
    const bool from_file = st_.pending_journal || io_.files.exists(file_name::kCheckpoint);
    const std::string number(
        trim_left(number_to_text(static_cast<double>(st_.last_checked))).view());
    if (!from_file) {
      say(name(file_name::kCheckpoint) + ": none: the whole index is checked (" + number + ")");
    } else {
      say(name(file_name::kCheckpoint) +
          (st_.pending_journal ? " (from " + name(file_name::kJournal) + "): " : ": ") + number);
    }
  }

  void lists() {
    const std::string types(file_name::kTypeList.view());
    if (io_.files.exists(file_name::kTypeList)) {
      say(types + ": types never checked " + quoted(st_.type_exclusion));
    } else {
      say(types + ": none (only a type of space is passed over)");
    }
    list(file_name::kExemptionList, st_.subject_exemptions);
    list(file_name::kNoHoldList, st_.no_hold);
  }

  void list(const Text& name, const std::vector<Text>& entries) {
    if (!io_.files.exists(name)) {
      say(std::string(name.view()) + ": none");
      return;
    }
    std::string line = std::string(name.view()) + ": " + std::to_string(entries.size()) +
                       (entries.size() == 1 ? " entry" : " entries");
    const char* sep = ": ";
    for (const Text& entry : entries) {
      line += sep + quoted(entry);
      sep = ", ";
    }
    say(line);
  }

  void history() {
    for (const Text& name : file_name::kHistory) {
      step(std::string(name.view()), [&] {
        st_.last_file = name;
        const ResolvedName found =
            resolve_name(io_.files.file_system(), name, io_.files.environment());
        std::string line = std::string(name.view()) + ": ";
        if (!found.found) {
          line += "none";
        } else if (!found.info.is_regular) {
          line += "not a file";
          problem(line);
          return;
        } else {
          line += std::to_string(found.info.size) + " bytes";
        }
        if (const Journal::File* pending = pending_file(st_, name)) {
          line += pending->present
                      ? " (" + std::to_string(pending->bytes.size()) + " bytes after TWINEX.JNL)"
                      : " (removed by TWINEX.JNL)";
        }
        say(line);
      });
    }
  }

  void report() {
    st_.last_file = file_name::kReport;
    const long blocks = blocks_in_report(io_);
    if (!io_.files.exists(file_name::kReport)) {
      say(name(file_name::kReport) + ": none");
    } else {
      say(name(file_name::kReport) + ": " + std::to_string(blocks) +
          (blocks == 1 ? " block" : " blocks") + " the host has not taken in yet" +
          (blocks > 0 ? " (a run without --keep-report replaces them)" : ""));
    }
  }

  // What the run makes, replaces and appends to, as the user this runs as: drafts beside each
  // file, each file renamed over by its draft, ERROR.LOG appended to on a failure.
  void room() {
    if (const int rc = io_.files.file_system().access(".", kMayWrite); rc < 0) {
      problem("the directory: this user may not make files in it (" + why(rc) +
              "): a run could not write its report, history or checkpoint");
    }
    std::vector<Text> replaced = {file_name::kCheckpoint, file_name::kReport, file_name::kJournal};
    replaced.insert(replaced.end(), file_name::kHistory.begin(), file_name::kHistory.end());
    for (const Text& file : replaced) may_write(file, "replace");
    may_write(file_name::kErrorLog, "append to");
  }

  void may_write(const Text& file, const std::string& what) {
    step(name(file), [&] {
      st_.last_file = file;
      const ResolvedName found =
          resolve_name(io_.files.file_system(), file, io_.files.environment());
      if (!found.found) return;
      if (!found.info.is_regular) {
        // The history's lines above have said so of a history file already.
        if (!is_history(file))
          problem(name(file) + ": not a file: a run could not " + what + " it");
        return;
      }
      const int rc =
          found.info.read_only ? -EACCES : io_.files.file_system().access(found.path, kMayWrite);
      if (rc < 0) {
        problem(name(file) + ": this user may not write it (" + why(rc) + "): a run could not " +
                what + " it");
      }
    });
  }

  // Another run in the directory: a run started now waits for it to end.
  void lock() {
    FileSystem& fs = io_.files.file_system();
    const int fd = fs.open(".", O_RDONLY, 0);
    if (fd < 0) return;
    const int rc = fs.try_lock_exclusive(fd);
    fs.close(fd);
    say(rc == -EWOULDBLOCK || rc == -EAGAIN
            ? "the directory lock: held by another run; a run started now waits for it to end"
            : "the directory lock: free");
  }

  static std::string why(int rc) { return std::strerror(-rc); }
  static bool is_history(const Text& file) {
    return std::find(file_name::kHistory.begin(), file_name::kHistory.end(), file) !=
           file_name::kHistory.end();
  }

  int finish() {
    if (problems_.empty()) {
      say("twinex: a run could start");
      return 0;
    }
    say("twinex: a run could not start: " + problems_.front());
    return 1;
  }

  static std::string name(const Text& file) { return std::string(file.view()); }
  static std::string quoted(const Text& text) { return "\"" + std::string(text.view()) + "\""; }
  void say(const std::string& line) { io_.screen.emit(line + "\n"); }
  void problem(const std::string& line) {
    say(line);
    problems_.push_back(line);
  }

  Io& io_;
  RunState st_;
  std::vector<std::string> problems_;
};

}  // namespace

int check_configuration(Io& io, const Text& command_tail) {
  return Checker(io, command_tail).run();
}

}  // namespace twinex
