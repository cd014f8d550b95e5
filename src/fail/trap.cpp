/*
 * Ends a run that failed or was stopped, and tells the operator what happened. On a failure,
 * trap_run_failure shows the number with its table message, closes the files, has an entry
 * appended to the error log and hands back the exit status. A stop signal goes through
 * trap_stop_signal instead, which logs nothing, and tell_done_before_stop adds a line later. The
 * failure texts take their file name from io.file_in_use, so it must still name the file the
 * failure concerned when the trap is entered.
 */
#include "fail/trap.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>

#include "prim/error.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"
#include "prim/number.hpp"
#include "prim/signals.hpp"

namespace twinex {

namespace {
// The message of every error number the host's language has: the numbers the program raises by
// their err:: names, the others by number, as that language numbered them.
const std::array<std::pair<int, const char*>, 63> kMessages = {{
    {1, "NEXT without FOR"},
    {2, "Syntax error"},
    {3, "RETURN without GOSUB"},
    {4, "Out of DATA"},
    {err::kIllegalCall, "Illegal function call"},
    {err::kOverflow, "Overflow"},
    {err::kOutOfMemory, "Out of memory"},
    {8, "Label not defined"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {12, "Illegal in direct mode"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {17, "Cannot continue"},
    {18, "Function not defined"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {26, "FOR without NEXT"},
    {27, "Out of paper"},
    {29, "WHILE without WEND"},
    {30, "WEND without WHILE"},
    {33, "Duplicate label"},
    {35, "Subprogram NOT defined"},
    {37, "Argument-count mismatch"},
    {38, "Array NOT defined"},
    {40, "Variable required"},
    {err::kFieldOverflow, "FIELD overflow"},
    {51, "Internal error"},
    {err::kBadFileNumber, "Bad file name or number"},
    {err::kFileNotFound, "File NOT found"},
    {err::kBadFileMode, "Bad file mode"},
    {err::kFileAlreadyOpen, "File already open"},
    {56, "FIELD statement active"},
    {err::kDeviceIo, "Device I/O error"},
    {err::kFileExists, "File already exists"},
    {err::kBadRecordLength, "Bad record length"},
    {err::kDiskFull, "Disk full"},
    {err::kPastEnd, "Input past end of file"},
    {err::kBadRecordNumber, "Bad record number"},
    {err::kBadFileName, "Bad file name"},
    {err::kTooManyFiles, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {err::kPermissionDenied, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Feature unavailable"},
    {74, "Rename across disks"},
    {err::kAccessError, "Path/File access error"},
    {err::kPathNotFound, "Path not found"},
    {80, "Feature removed"},
    {81, "Invalid name"},
    {82, "Table not found"},
    {83, "Index not found"},
    {84, "Invalid column"},
    {85, "No current record"},
    {86, "Duplicate value for unique index"},
    {87, "Invalid operation on null index"},
    {88, "Database needs repair"},
}};

// Swallowing the exception lets the traps go on to the log, the cursor and the exit status even
// when closing fails.
void close_quietly(Io& io) noexcept {
  try {
    io.files.close_all();
  } catch (...) {
    // The run is ending on a failure already; a second one changes nothing.
  }
}

// Raises on failure and may then leave the channel open, so callers run close_quietly afterwards.
// The refusal check stands between open and write so that a refused log gets no entry.
void append_error_log(Io& io, const Text& entry) {
  io.files.open(file_name::kErrorLog, channel::kErrorLog, OpenMode::kAppend);
  io.files.refuse_unless_written_in_place(channel::kErrorLog);
  io.files.write(channel::kErrorLog, entry);
  io.files.close(channel::kErrorLog);
}

Text one_line(int number, const Text& last_file) {
  Text line = Text("twinex: Execution error #") + number_to_text(number) + Text(" ") +
              error_message(number);
  if (!last_file.empty()) line = line + Text(", last file opened ") + last_file;
  return line;
}
}  // namespace

// A number absent from kMessages gives an empty Text, so callers append the result without a
// check.
Text error_message(int number) {
  for (const auto& [n, text] : kMessages) {
    if (n == number) return Text(text);
  }
  return Text();
}

// The three line ends close the heading and leave two empty lines; the 66 dashes part this entry
// from the next one appended.
Text error_log_entry(int number, const Text& last_file) {
  const Text crlf("\r\n");
  Text entry =
      Text("*** Twinex *** Execution error #") + number_to_text(number) + crlf + crlf + crlf;
  if (!last_file.empty()) entry = entry + Text("Last file opened ") + last_file + crlf;
  return entry + Text(std::string(66, '-')) + crlf;
}

namespace {
// A log that cannot be written must not hide the failure being told: both handlers put the
// original number first and the reason for the missing entry after it in parentheses. Other
// exception types pass through to the caller.
void log_failure(const TrappedRun& run, Io& io, int number) {
  if (run.dry_run) {
    io.screen.report_error(one_line(number, io.file_in_use.name()) +
                           Text(" (dry run: ERROR.LOG not written)"));
    return;
  }
  try {
    append_error_log(io, error_log_entry(number, io.file_in_use.name()));
  } catch (const RunError& log_failure) {
    io.screen.report_error(one_line(number, io.file_in_use.name()) +
                           Text(" (ERROR.LOG not written: ") + error_message(log_failure.number()) +
                           Text(")"));
    // Why the log was not written: a refusal of the program's own (a log with another name, or
    // another user's) is only known from its words.
    if (!log_failure.detail().empty()) {
      io.screen.report_error(Text("twinex: ") + Text(log_failure.detail()));
    }
  } catch (const std::bad_alloc&) {
    io.screen.report_error(one_line(number, io.file_in_use.name()) +
                           Text(" (ERROR.LOG not written: ") + error_message(err::kOutOfMemory) +
                           Text(")"));
  }
}
}  // namespace

namespace {
char folded(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return folded(x) == folded(y); });
}

// Whether the head of a detail, the operation and its paths ("rename LAST.$$$ -> LAST.DUP"),
// names the file already: as a whole word, or as the last part of a path.
bool names_file(std::string_view detail, std::string_view name) {
  // The cut needs a colon followed by a blank, so a drive letter's colon stays in the head.
  // Without one, find gives npos and the whole detail is searched.
  const std::string_view head = detail.substr(0, detail.find(": "));
  std::size_t at = 0;
  // Each pass takes the word up to the next blank. Since end is at most head.size(), at passes the
  // size after the last word and the loop ends. In "rename LAST.$$$ -> LAST.DUP" the fourth word
  // matches "last.dup". A name that contains a blank cannot match, as no word holds one.
  while (at <= head.size()) {
    const std::size_t end = std::min(head.find(' ', at), head.size());
    const std::string_view word = head.substr(at, end - at);
    const std::size_t slash = word.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (same_name(word, name) || same_name(last, name)) return true;
    at = end + 1;
  }
  return false;
}
}  // namespace

// With last file LAST.DUP, the detail "open /x/last.dup: denied" is told as it stands, while
// "read: denied" becomes "twinex: LAST.DUP: read: denied".
Text failure_line(const Text& last_file, const std::string& detail) {
  if (last_file.empty() || names_file(detail, last_file.view())) {
    return Text("twinex: ") + Text(detail);
  }
  return Text("twinex: ") + last_file + Text(": ") + Text(detail);
}

void tell_system_detail(Io& io, const std::string& detail) {
  if (detail.empty()) return;
  io.screen.report_detail(failure_line(io.file_in_use.name(), detail));
}

int trap_run_failure(const TrappedRun& run, Io& io, int number, const std::string& detail) {
  io.screen.clear_screen();
  io.screen.move_cursor(kErrorRow, kErrorColumn);
  io.screen.print(Text("Execution Error #"));
  io.screen.print_number(number);
  io.screen.print(Text(" ") + error_message(number));
  io.screen.print_line(Text());
  tell_system_detail(io, detail);
  // The run's files are released before the log is opened; the second close_quietly frees the
  // log's channel if the append raised midway.
  close_quietly(io);
  io.screen.bell();
  log_failure(run, io, number);
  close_quietly(io);
  io.screen.move_cursor(run.saved_row, run.saved_column);
  return kExitRunFailure;
}

// Building these texts needs memory too, so either step can raise again. The screen line goes
// first so that a failure in the log step cannot take it away.
void tell_out_of_memory(Io& io) noexcept {
  try {
    io.screen.report_error(one_line(err::kOutOfMemory, Text()));
    append_error_log(io, error_log_entry(err::kOutOfMemory, Text()));
  } catch (...) {
    // What could be told is told; the run ends as a failed run all the same.
  }
  close_quietly(io);
}

Text stop_line(int signal_number) {
  return Text("SRV>:Twinex stopped by ") + Text(stop_cause(signal_number)) +
         Text(", nothing recorded");
}

namespace {
// Only n == 1 picks the singular, so 0 would read as a plural. trim_left drops any blank in front
// of the number's text.
Text counted(long n, const char* one, const char* many) {
  return trim_left(number_to_text(static_cast<double>(n))) + Text(n == 1 ? one : many);
}

// What a stopped run leaves undone, in the words of the status row.
Text stopped_run_line(const TrappedRun& run, int signal_number) {
  const Text by = Text("SRV>:Twinex stopped by ") + Text(stop_cause(signal_number));
  // Tested before setting_up, so a run with both flags set is told as a dry run.
  if (run.dry_run) return by + Text(", dry run: no file changed");
  if (run.setting_up) return stop_line(signal_number);
  return by + Text(", checkpoint and history not written");
}

// What it did: the holds are written as the scan goes, and its blocks moved into the report.
Text done_before_stop(const DoneBeforeStop& done) {
  const Text held =
      done.held == 0 ? Text("nothing held") : counted(done.held, " held so far", " held so far");
  // Blocks written but not moved count as none: held 3, blocks_written 2 and blocks_in_place false
  // give "3 held so far; no block of this run in" and the report's name.
  const Text blocks = done.blocks_in_place && done.blocks_written > 0
                          ? counted(done.blocks_written, " block", " blocks") +
                                Text(" of this run in ") + file_name::kReport
                          : Text("no block of this run in ") + file_name::kReport;
  return Text("twinex: stopped: ") + held + Text("; ") + blocks;
}
}  // namespace

int trap_stop_signal(const TrappedRun& run, Io& io, int signal_number) {
  close_quietly(io);
  io.screen.show_stop(fit(stopped_run_line(run, signal_number), kScreenColumns));
  io.screen.move_cursor(run.saved_row, run.saved_column);
  return kExitStopped;
}

// Silent for a dry run or a setup, whose status row has already said that nothing was changed or
// recorded.
void tell_done_before_stop(const TrappedRun& run, Io& io, const DoneBeforeStop& done) {
  if (run.dry_run || run.setting_up) return;
  io.screen.report_warning(done_before_stop(done));
}

}  // namespace twinex
