/*
 * Goes through what a run needs before it can start and prints a line for each finding, ending in
 * an exit status. Checker loads the parameters, the journal, the checkpoint and the lists into one
 * RunState, in that order, and its later sections read what the earlier ones put there. Work that
 * can throw mostly goes through step(), which turns a RunError into a recorded problem so that the
 * sections after it still get their turn. Problems decide the exit status; warnings are only
 * printed.
 */
#include "run/check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/history.hpp"
#include "dupe/journal.hpp"
#include "index/checkpoint.hpp"
#include "index/index_record.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "prim/exit_status.hpp"
#include "report/report.hpp"
#include "run/first_run.hpp"
#include "run/lock_file.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {

// Holds the Io by reference, so that has to outlive the checker. problems_ takes only the lines
// that mean a run could not start; a line printed with say alone leaves the result as it is.
class Checker {
 public:
  Checker(Io& io, const Text& command_tail) : io_(io) {
    // The tail is read outside step(), so an error thrown from it leaves the constructor and is
    // not turned into a problem line.
    st_.dry_run = true;
    take_command_tail(st_, command_tail);
  }

  int run(const std::string& user_line, bool user_refused) {
    directory();
    // A refused user ends the check here, before the parameters or any other file of the directory
    // is opened.
    if (user_refused) {
      problem(user_line);
      return finish();
    }
    if (!user_line.empty()) say(user_line);
    const bool read = step(name(file_name::kParameters), [&] { take_parameters(st_, io_); });
    // What the reading passed over or trimmed, as far as the file can be read at all.
    if (io_.files.exists(file_name::kParameters)) {
      step(name(file_name::kParameters), [&] { parameter_lines(); });
    }
    // The index path comes from the parameters, so nothing further can be judged without them. The
    // lines passed over are told before this return because they may show why the reading failed.
    if (!read) return finish();
    say("ZQ_SIGN: " + quoted(st_.sign));
    say("MSG_FILE: " + quoted(st_.index_path));
    say("MSG_DIR: " + quoted(st_.message_directory));
    // ready gathers what the walk depends on: a usable index, a checkpoint and the lists. If one
    // is missing only the walk is left out; the other sections still run, so that one check tells
    // as many problems as it can.
    const bool index_found = index();
    bool ready = index_found;
    // The journal comes before the checkpoint and the history because both of those sections look
    // at st_.pending_journal.
    if (step(name(file_name::kJournal), [&] { take_earlier_commit(st_, io_); })) journal();
    if (step(name(file_name::kCheckpoint), [&] { take_checkpoint(st_, io_); })) {
      checkpoint();
    } else {
      ready = false;
    }
    if (step("the lists", [&] { take_lists(st_, io_); })) {
      lists();
    } else {
      ready = false;
    }
    history();
    if (ready) step("index", [&] { walk(); });
    step(name(file_name::kReport), [&] { report(); });
    room();
    lock();
    return finish();
  }

 private:
  // Runs one piece of work and returns whether it ended without a RunError; other exceptions pass
  // through. The file named in the problem is whatever io_.file_in_use holds at the throw, which
  // is why work such as index_contents and report sets it first.
  template <typename Step>
  bool step(const std::string& what, Step&& work) {
    try {
      work();
      return true;
    } catch (const RunError& e) {
      std::string why = "Couldn't find " + std::string(io_.file_in_use.name().view());
      if (!e.detail().empty()) why += ": " + e.detail();
      problem(what + ": " + why);
      // The work may have thrown with a channel still open, and later steps open the same channels
      // again.
      io_.files.close_all();
      return false;
    }
  }

  void directory() {
    std::string path;
    const int rc = io_.files.file_system().current_directory(path);
    // A directory whose path cannot be told is shown with the reason in brackets and is not
    // counted as a problem.
    say("directory: " + (rc == 0 ? path : "(" + system_words(-rc) + ")"));
  }

  // What the reading skips or trims that an editor may have added: a byte order mark at the
  // start, tabs around a value; and a key it passes over because of what stands before it (a
  // tab, or a byte order mark not at the start). Only spaces may stand before a key.
  void parameter_lines() {
    io_.files.open(file_name::kParameters, channel::kConfig, OpenMode::kInput);
    int recognised = 0;
    // Reading stops at the third recognised line or at the end of the file, so odd lines after the
    // third key are not told.
    for (int number = 1; recognised < 3 && !io_.files.at_end(channel::kConfig); ++number) {
      Text read = io_.files.read_line(channel::kConfig);
      const std::string where = name(file_name::kParameters) + " line " + std::to_string(number);
      // Only the first line has its mark taken off. A mark on a later line stays in the text,
      // hides the key behind it and is found by passed_over.
      if (number == 1 && starts_with_byte_order_mark(read)) {
        say(where + ": a UTF-8 byte order mark at the start of the file: skipped");
        read = without_byte_order_mark(read);
      }
      const Text line = trim_left(read);
      if (const std::string_view key = parameter_key(line); !key.empty()) {
        ++recognised;
        if (tab_around_value(line)) {
          say(where + ": a tab around the value of " + std::string(key) + ": trimmed");
        }
        continue;
      }
      // Most lines that come here are told nothing about: passed_over speaks only when a key turns
      // up behind a tab or a mark.
      passed_over(where, line.str());
    }
    io_.files.close_all();
  }

  // Looks at the outermost characters that are not spaces in the first 60 after the equals sign.
  // For "MSG_DIR= \tmail " the first of them is the tab, so the answer is true; for "MSG_DIR=a\tb"
  // they are a and b, so a tab inside the value does not count. A value of spaces alone gives
  // false before any character is indexed.
  static bool tab_around_value(const Text& line) {
    const std::string u = upper(line).str();
    const std::size_t equals = u.find('=');
    const std::string value = u.substr(equals == std::string::npos ? 0 : equals + 1, 60);
    const std::size_t first = value.find_first_not_of(' ');
    const std::size_t last = value.find_last_not_of(' ');
    return first != std::string::npos && (value[first] == '\t' || value[last] == '\t');
  }

  // Peels marks and blanks off the front until a round removes neither, then asks whether a key is
  // left. A line of tab, mark, tab and MSG_FILE takes two rounds to peel and is told as "a tab and
  // a UTF-8 byte order mark before MSG_FILE". rest is a copy because it is eaten up on the way.
  void passed_over(const std::string& where, std::string rest) {
    const std::string mark(kByteOrderMark);
    std::vector<std::string> found;
    for (bool again = true; again;) {
      again = false;
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for a prefix.
      if (rest.rfind(mark, 0) == 0) {
        rest.erase(0, mark.size());
        add_once(found, "a UTF-8 byte order mark");
        again = true;
      }
      const std::size_t blank = rest.find_first_not_of(" \t");
      if (blank != std::string::npos && blank > 0) {
        // Spaces are removed without a note, since they are allowed before a key; only a run of
        // blanks with a tab in it is worth telling.
        if (rest.substr(0, blank).find('\t') != std::string::npos) add_once(found, "a tab");
        rest.erase(0, blank);
        again = true;
      }
    }
    const std::string key(parameter_key(Text(rest)));
    if (key.empty() || found.empty()) return;
    std::string what = found.front();
    // add_once keeps each text once and there are just two of them, so the front and the back
    // together name everything found.
    if (found.size() > 1) what += " and " + found.back();
    say(where + ": " + what + " before " + key + ": not read as " + key +
        " (only spaces may stand before a key)");
  }

  static void add_once(std::vector<std::string>& found, const std::string& what) {
    if (std::find(found.begin(), found.end(), what) == found.end()) found.push_back(what);
  }

  // Whether the index is there to walk.
  bool index() {
    const Text& path = st_.index_path;
    ResolvedName found;
    try {
      // A failure to resolve is caught here and not left to step(), so that the problem can name
      // the configured path.
      found = resolve_name(io_.files.file_system(), path, io_.files.environment());
    } catch (const RunError& e) {
      problem("index: " + std::string(path.view()) + " does not resolve: " + e.detail());
      return false;
    }
    if (!found.found || !found.info.is_regular) {
      problem("index: " + std::string(path.view()) + " -> " + full_path(found.path) +
              (found.found ? ": not a file" : ": no such file"));
      return false;
    }
    say("index: " + std::string(path.view()) + " -> " + full_path(found.path) +
        (found.info.read_only ? " (read-only: /H and /V would fail)" : ""));
    if (const int rc = io_.files.file_system().access(found.path, kMayRead); rc < 0) {
      problem("index: " + found.path + ": this user may not read it (" + why(rc) + ")");
      return false;
    }
    // Only a run that holds messages writes to the index. A refusal here is recorded as a problem
    // but does not return false, so the contents and the walk are still shown.
    if (st_.run_mode != RunMode::kReportOnly) {
      // A file marked read-only counts as refused without asking the system, whose access answer
      // is used for the others.
      const int rc =
          found.info.read_only ? -EACCES : io_.files.file_system().access(found.path, kMayWrite);
      if (rc < 0) {
        problem("index: " + found.path + ": this user may not write it (" + why(rc) +
                "): the hold of " + std::string(st_.command_tail.view()) + " would fail");
      }
    }
    // An index above the limit returns false, which also keeps the walk from being tried on it.
    if (found.info.size > kMaxIndexBytes) {
      problem("index: " + std::to_string(found.info.size) + " bytes, above the " +
              std::to_string(kMaxIndexBytes) + " an index may have (a run fails with error 6)");
      return false;
    }
    return step("index", [&] { index_contents(); });
  }

  // A path as the operator can find it: one in the host's directory named from its root.
  std::string full_path(const std::string& path) {
    // A path counts as rooted when it starts with either kind of slash or has a colon as its
    // second character, as in "C:\mail".
    const bool rooted =
        path.starts_with('/') || path.starts_with('\\') || (path.size() > 1 && path[1] == ':');
    std::string here;
    // When the current directory cannot be told, the path is shown as it was given.
    if (rooted || io_.files.file_system().current_directory(here) != 0) return path;
    // The separator follows the directory's own style: "C:\bbs" and "msg.idx" give
    // "C:\bbs\msg.idx", while "/bbs" gives "/bbs/msg.idx". A root such as "/" already ends in one
    // and gets no second.
    const bool backslashes = here.find('\\') != std::string::npos;
    if (!here.ends_with(backslashes ? '\\' : '/')) here += backslashes ? '\\' : '/';
    return here + path;
  }

  // The walk a run would make: the bulletins it would examine, and where its checkpoint leads.
  void walk() {
    const WalkReach reach = measure_walk(st_, io_);
    say("scan: a run would examine " + std::to_string(reach.bulletins) + " bulletin(s)");
    // The comparison needs a newest number from the walk and a checkpoint that is itself a message
    // number, so it is left out when either is lacking.
    if (reach.walked.first_record_seen && st_.walk.from.serial) {
      checkpoint_against(reach.walked.new_checkpoint);
    }
    // The warning is for a host without any checkpoint whose walk goes beyond what the history
    // keeps; a smaller first run is not remarked on.
    if (!from_checkpoint_file() && reach.beyond_history()) {
      say("warning: no " + name(file_name::kCheckpoint) + ": a first run would examine " +
          std::to_string(reach.bulletins) + " bulletins, more than the history keeps (" +
          std::to_string(reach.history_keeps) +
          "), and report and hold every old copy: twinex --init sets the host up without "
          "holding or reporting old bulletins");
    }
  }

  // Where the newest message number stands beside a checkpoint that is a message number.
  void checkpoint_against(Real newest) {
    const Real checked = st_.walk.from.number;
    const std::string c = std::string(msg_text(checked).view());
    const std::string n = std::string(msg_text(newest).view());
    // above_checkpoint decides, and not a plain comparison, because numbers start again after
    // 65535. Equal numbers mean that nothing is new, and nothing is said. A newest number that is
    // above the checkpoint in that sense yet smaller as a number, such as 12 beside 65000, shows
    // that the numbering has wrapped; one that is above it in both ways needs no line.
    if (!above_checkpoint(st_.walk.from, newest)) {
      if (newest == checked) return;
      say("warning: the newest message, " + n + ", is behind the checkpoint " + c +
          ": a run examines nothing and sets the checkpoint to " + n);
    } else if (newest < checked) {
      say(name(file_name::kCheckpoint) + ": the message numbers started again after 65535 since " +
          c + ": a run examines the messages after it, through 65535 and on up to " + n);
    }
  }

  bool from_checkpoint_file() {
    // An unfinished commit carries a checkpoint of its own, so a pending journal counts even when
    // the checkpoint file is not there. Without this the host would be told that its next run is a
    // first run.
    return st_.pending_journal || io_.files.exists(file_name::kCheckpoint);
  }

  void index_contents() {
    io_.file_in_use.set(st_.index_path);
    io_.files.open_following_links(st_.index_path, channel::kIndex, OpenMode::kRandom,
                                   kRecordLength, IfMissing::kFail);
    // A holding run changes the index in place, so an index that must not be written that way is
    // turned into a problem here, by the throw that step() catches.
    if (st_.run_mode != RunMode::kReportOnly) {
      io_.files.refuse_unless_written_in_place(channel::kIndex);
    }
    // The division drops an unfinished record at the end: a length of two and a half records
    // counts as 2.
    const int64_t records = io_.files.length(channel::kIndex) / kRecordLength;
    std::string line = "index: " + std::to_string(records) + " whole records";
    // Records are numbered from 1, so the count is also the number of the last one, which is taken
    // as the newest.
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
    const bool from_file = from_checkpoint_file();
    const std::string number(
        trim_left(number_to_text(static_cast<double>(st_.walk.from.number))).view());
    if (!from_file) {
      say(name(file_name::kCheckpoint) + ": none: the whole index is checked");
      return;
    }
    say(name(file_name::kCheckpoint) +
        (st_.pending_journal ? " (from " + name(file_name::kJournal) + "): " : ": ") + number);
    // A number the host's numbering never reaches: no message is above it.
    if (!st_.walk.from.serial && st_.walk.from.number >= kHighestMessageNumber) {
      // Only a checkpoint that is not serial is warned about here. A serial one may be high and
      // still be passed when the numbering starts again, which checkpoint_against deals with after
      // the walk.
      say("warning: " + name(file_name::kCheckpoint) + " holds " + number +
          ", which no message number is above (they go up to 65535): a run examines nothing and "
          "sets the checkpoint to the newest message's number, so the messages since the last "
          "checkpoint a run wrote are never checked");
    }
  }

  void lists() {
    const std::string types(file_name::kTypeList.view());
    if (io_.files.exists(file_name::kTypeList)) {
      // Looking for the mark is a step of its own: if it fails, that becomes a problem and the
      // types already loaded are still printed.
      mark_at_start(file_name::kTypeList);
      say(types + ": types never checked " + quoted(st_.type_exclusion));
    } else {
      say(types + ": none (only a type of space is passed over)");
    }
    list(file_name::kExemptionList, st_.subject_exemptions);
    list(file_name::kNoHoldList, st_.no_hold);
  }

  // A UTF-8 byte order mark that an editor saved at the start of a list: the reading skips it.
  void mark_at_start(const Text& name) {
    if (!io_.files.exists(name)) return;
    step(std::string(name.view()), [&] {
      io_.files.open(name, channel::kConfig, OpenMode::kInput);
      // The test for the end comes first because an empty file has no line to read.
      const bool marked = !io_.files.at_end(channel::kConfig) &&
                          starts_with_byte_order_mark(io_.files.read_line(channel::kConfig));
      io_.files.close_all();
      if (marked) say(std::string(name.view()) + ": a UTF-8 byte order mark at the start: skipped");
    });
  }

  // Shows the entries as they were loaded into the state, which is what a run would use. The file
  // is read again only to find out how many lines were left out.
  void list(const Text& name, const std::vector<Text>& entries) {
    if (!io_.files.exists(name)) {
      say(std::string(name.view()) + ": none");
      return;
    }
    mark_at_start(name);
    std::string line = std::string(name.view()) + ": " + std::to_string(entries.size()) +
                       (entries.size() == 1 ? " entry" : " entries");
    long lines = 0;
    // If this second reading fails, lines stays 0 and the note about ignored entries is left out.
    step(std::string(name.view()), [&] { lines = entry_lines(name); });
    // With 12 lines that would be entries and 10 of them loaded, the line says that 2 more were
    // ignored.
    if (lines > static_cast<long>(entries.size())) {
      line += " (" + std::to_string(lines - static_cast<long>(entries.size())) +
              " more ignored: only the first " + std::to_string(kMaxListEntries) + " are read)";
    }
    // The first entry follows a colon and the later ones a comma, so two entries read as name: 2
    // entries: "A", "B".
    const char* sep = ": ";
    for (const Text& entry : entries) {
      line += sep + quoted(entry);
      sep = ", ";
    }
    say(line);
  }

  // The lines of a list file that would be entries, were there no limit to their number.
  long entry_lines(const Text& name) {
    long count = 0;
    io_.files.open(name, channel::kConfig, OpenMode::kInput);
    while (!io_.files.at_end(channel::kConfig)) {
      // A line counts only when it sorts after a single space, which leaves out empty lines.
      if (compare(io_.files.read_line(channel::kConfig), Text(" ")) > 0) ++count;
    }
    io_.files.close_all();
    return count;
  }

  void history() {
    for (const Text& name : file_name::kHistory) {
      // Each history file has its own step, so an error in one does not hide the others. The
      // return statements inside leave only this file's turn.
      step(std::string(name.view()), [&] {
        io_.file_in_use.set(name);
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
        // What counts is the file as it will be once the unfinished commit is done, so the
        // journal's bytes take the place of the size on disk. A file of 90000 bytes for which the
        // journal holds 300 is judged as 300.
        const Journal::File* pending =
            pending_file(st_.pending_journal ? &*st_.pending_journal : nullptr, name);
        if (pending) {
          line += pending->present
                      ? " (" + std::to_string(pending->bytes.size()) + " bytes after TWINEX.JNL)"
                      : " (removed by TWINEX.JNL)";
        }
        const int64_t size = pending       ? static_cast<int64_t>(pending->bytes.size())
                             : found.found ? found.info.size
                                           : 0;
        // There are two limits. Above the higher one a run refuses the file, which is a problem;
        // between the two a run can still start and loses only the oldest lines, which is a
        // warning.
        if (size > static_cast<int64_t>(kMostMendedHistoryBytes)) {
          problem(line + ": far more than the " + std::to_string(kMaxTextLength) +
                  " bytes a history file holds: a run refuses it (error 5); move it away");
          return;
        }
        say(line);
        if (size > static_cast<int64_t>(kMaxTextLength)) {
          say("warning: " + std::string(name.view()) + ": more than the " +
              std::to_string(kMaxTextLength) +
              " bytes a run reads: a run keeps its newest whole lines that fit and writes it "
              "without the oldest");
        }
      });
    }
  }

  void report() {
    io_.file_in_use.set(file_name::kReport);
    // The blocks are counted before the file is looked for. If the host takes the report between
    // the two calls it is told as "none", and not as a report of 0 blocks.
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
    // Making a draft and renaming it over a file both change the directory, so this right is
    // needed even when every file in it may be written.
    if (const int rc = io_.files.file_system().access(".", kMayWrite); rc < 0) {
      problem("the directory: this user may not make files in it (" + why(rc) +
              "): a run could not write its report, history or checkpoint");
    }
    std::vector<Text> replaced = {file_name::kCheckpoint, file_name::kReport, file_name::kJournal};
    replaced.insert(replaced.end(), file_name::kHistory.begin(), file_name::kHistory.end());
    for (const Text& file : replaced) may_write(file, "replace");
    may_write(file_name::kErrorLog, "append to");
    // Only the error log gets this test, because an append goes into the existing file itself,
    // while the files in the list above are replaced by a rename.
    step(name(file_name::kErrorLog), [&] { appended_in_place(file_name::kErrorLog); });
    for (const Text& draft : {file_name::kCheckpointDraft, file_name::kReportDraft,
                              file_name::kHistoryDraft, file_name::kJournalDraft}) {
      draft_name_free(draft);
    }
  }

  // A run makes each draft afresh, removing whatever file stands at its name; a directory there
  // it cannot remove, and every run fails on it.
  void draft_name_free(const Text& draft) {
    const ResolvedName found =
        resolve_name(io_.files.file_system(), draft, io_.files.environment());
    if (found.found && found.info.is_directory) {
      problem(name(draft) +
              ": a directory at the name of a draft a run writes: every run fails "
              "on it; remove it");
    }
  }

  // A file a run appends to is refused when it has another name or another user's owner.
  void appended_in_place(const Text& file) {
    io_.file_in_use.set(file);
    const ResolvedName found = resolve_name(io_.files.file_system(), file, io_.files.environment());
    if (!found.found || !found.info.is_regular) return;  // told above
    // kFail keeps the check from creating the log if it has gone since it was looked up.
    io_.files.open(file, channel::kConfig, OpenMode::kBinary, 128, IfMissing::kFail);
    io_.files.refuse_unless_written_in_place(channel::kConfig);
    io_.files.close_all();
  }

  void may_write(const Text& file, const std::string& what) {
    step(name(file), [&] {
      io_.file_in_use.set(file);
      const ResolvedName found =
          resolve_name(io_.files.file_system(), file, io_.files.environment());
      // A file that does not exist yet is no problem: whether it can be made depends on the
      // directory, which room() has tested.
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
    LockFile lock;
    try {
      // A descriptor below 0 afterwards means that there is no lock file yet, which is no problem,
      // unlike an error thrown from here.
      lock = open_lock_file(fs, false);
    } catch (const RunError& e) {
      problem("the directory lock: " + e.detail());
      return;
    }
    if (lock.fd < 0) {
      say("the directory lock: free (no " + name(file_name::kLock) +
          " yet: the first run makes it)");
      return;
    }
    // A wait of 0 makes this a single try, so -ETIMEDOUT means that someone else holds the lock
    // now. That is told but not counted as a problem, since a run would only wait.
    const int rc = fs.lock_exclusive(lock.fd, 0);
    // Closed at once, so that a lock gained by this try is not kept for the rest of the check.
    fs.close(lock.fd);
    say(rc == -ETIMEDOUT
            ? "the directory lock: held by another run; a run started now waits for it to end"
            : "the directory lock: free");
  }

  static std::string why(int rc) { return system_words(-rc); }
  static bool is_history(const Text& file) {
    return std::find(file_name::kHistory.begin(), file_name::kHistory.end(), file) !=
           file_name::kHistory.end();
  }

  // The problems were printed as they were found, so only their number is needed here, and "above"
  // points back to them.
  int finish() {
    if (problems_.empty()) {
      say("twinex: a run could start");
      return kExitOk;
    }
    say("twinex: a run could not start: " + std::to_string(problems_.size()) +
        (problems_.size() == 1 ? " problem" : " problems") + " above");
    return kExitConfiguration;
  }

  static std::string name(const Text& file) { return std::string(file.view()); }
  static std::string quoted(const Text& text) { return "\"" + std::string(text.view()) + "\""; }
  void say(const std::string& line) { io_.screen.emit(line + "\n"); }
  // Prints at once and keeps the line too, so a problem stands among the other findings in the
  // order of the check.
  void problem(const std::string& line) {
    say(line);
    problems_.push_back(line);
  }

  Io& io_;
  RunState st_;
  std::vector<std::string> problems_;
};

}  // namespace

int check_configuration(Io& io, const std::string& user_line, bool user_refused,
                        const Text& command_tail) {
  // The guard has a name so that it lives until the function returns and covers the whole check;
  // an unnamed one would end at its own semicolon.
  const ReadingOnly reading(io.files, true);
  // Set before the checker is built, so that an error raised before any step names a file has one
  // to name.
  io.file_in_use.set(file_name::kParameters);
  return Checker(io, command_tail).run(user_line, user_refused);
}

}  // namespace twinex
