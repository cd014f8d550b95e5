#include "run/run.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "index/checkpoint.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "prim/signals.hpp"
#include "report/report.hpp"
#include "run/examine.hpp"
#include "run/first_run.hpp"
#include "run/init.hpp"
#include "run/lock_file.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
// What the traps tell of the run.
TrappedRun trapped(const RunState& st) {
  return TrappedRun{st.dry_run, st.setting_up, st.saved_row, st.saved_column};
}

// A wait for the lock is quiet for its first second; then the operator is told what it waits for.
constexpr int64_t kQuietWaitMs = 1000;

// The directory a message names: as the system writes it, or "." when it will not say.
std::string this_directory(FileSystem& fs) {
  std::string path;
  return fs.current_directory(path) == 0 ? path : std::string(".");
}

// A line of the wait, made from one whole format, so that its text stands as the operator reads
// it.
[[gnu::format(printf, 1, 2)]] std::string wait_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  return line;
}

// The other run's process, where the system tells it: " (process 1234)".
std::string held_by(FileSystem& fs, int fd) {
  const long pid = fs.lock_holder(fd);
  return pid > 0 ? wait_line(" (process %ld)", pid) : std::string();
}

// Two runs in one directory would both append to the same history: the second waits for the
// first, says so after a second, and gives up when the wait the operator allowed runs out. The
// lock is that of the lock file (lock_file.hpp); a dry run that finds none goes on without it,
// since it makes no file.
class DirectoryLock {
 public:
  enum class Outcome { kHeld, kTimedOut, kStopped };

  explicit DirectoryLock(FileSystem& fs) : fs_(fs) {}
  ~DirectoryLock() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Raises RunError, with what failed, when the lock cannot be asked for at all: a run never
  // goes on without it.
  Outcome take(Io& io, std::optional<int64_t> wait_seconds, bool dry_run) {
    fd_ = open_lock_file(fs_, !dry_run).fd;
    if (fd_ < 0) return Outcome::kHeld;
    const int64_t allowed = wait_seconds ? *wait_seconds * 1000 : -1;
    const int64_t quiet = allowed < 0 ? kQuietWaitMs : std::min(allowed, kQuietWaitMs);
    int rc = wait(quiet);
    if (rc == -ETIMEDOUT && (allowed < 0 || allowed > quiet)) {
      io.screen.report_warning(
          Text(wait_line("twinex: waiting for another run in %s%s to end",
                         this_directory(fs_).c_str(), held_by(fs_, fd_).c_str())));
      rc = wait(allowed < 0 ? -1 : allowed - quiet);
    }
    if (rc == 0) return Outcome::kHeld;
    if (rc == -EINTR) return Outcome::kStopped;
    if (rc != -ETIMEDOUT) fail("lock", rc);
    io.screen.report_error(Text(
        wait_line("twinex: another run in %s%s did not end within %lld s (--wait); nothing done",
                  this_directory(fs_).c_str(), held_by(fs_, fd_).c_str(),
                  static_cast<long long>(*wait_seconds))));
    return Outcome::kTimedOut;
  }

 private:
  // A signal that is no stop request (a terminal's resize, say) does not end the wait. A stop
  // that came between two waits, when no wait could be cut short by it, ends the next one before
  // it begins.
  int wait(int64_t ms) {
    if (pending_stop_signal() != 0) return -EINTR;
    int rc = fs_.lock_exclusive(fd_, ms);
    while (rc == -EINTR && pending_stop_signal() == 0) rc = fs_.lock_exclusive(fd_, ms);
    return rc;
  }
  [[noreturn]] void fail(const char* operation, int rc) {
    refuse(err::kAccessError, operation, lock_file_path(fs_), system_words(-rc));
  }

  FileSystem& fs_;
  int fd_ = -1;
};

}  // namespace

void take_earlier_commit(RunState& st, Io& io) {
  EarlierCommit earlier = finish_unfinished_commit(st.index_path, io, st.dry_run);
  st.finished_earlier_run = earlier.found;
  st.pending_journal = std::move(earlier.pending);
}

void commit(RunState& st, Io& io) {
  const HoldsWritten written =
      commit_run(RunCommit{st.index_path, st.history, st.walk.new_checkpoint, st.hold_plan,
                           st.report.published()},
                 io);
  st.held_count += written.held;
  st.changed_count += written.changed;
}

void read_configuration(RunState& st, Io& io, const Text& command_tail) {
  take_parameters(st, io);
  take_earlier_commit(st, io);
  take_checkpoint(st, io);
  take_lists(st, io);
  io.files.close_all();
  take_command_tail(st, command_tail);
}

namespace {

void configure(RunState& st, Io& io, const Text& command_tail) {
  read_configuration(st, io, command_tail);
  st.report.start(io, report_settings(st));
}

// Nothing of the run is recorded: the next run does its work again on the new index.
int end_on_replaced_index(RunState& st, Io& io) {
  st.report.discard(io);
  io.screen.report_error(Text("twinex: ") + st.index_path +
                         Text(" was replaced while the run went on (packed into a new file?): "
                              "nothing recorded; the next run checks the new index"));
  return kExitTryLater;
}

// The report's blocks tell each duplicate the host changed before the hold; the operator is told
// how many, since a reader of the summary alone would take them as held.
void tell_holds_not_made(const RunState& st, Io& io) {
  if (st.changed_count == 0) return;
  io.screen.report_warning(Text("twinex: ") + Text(std::to_string(st.changed_count)) +
                           Text(st.changed_count == 1 ? " duplicate" : " duplicates") +
                           Text(" reported and not held: the message changed during the run"));
}

int finish_run(RunState& st, Io& io) {
  io.files.close_all();
  stop_if_signalled();
  if (st.dry_run) {
    io.screen.emit(std::string(dry_run_summary(st).view()) + "\n");
  } else {
    if (!index_named_as(st.index_path, io, st.walk.index_opened)) {
      return end_on_replaced_index(st, io);
    }
    st.report.publish(io);
    commit(st, io);
    tell_holds_not_made(st, io);
  }
  st.report.finish(io);
  io.files.close_all();
  show_end(st, io);
  return kExitOk;
}

int restore_after(RunState& st, Io& io, int status) {
  io.screen.move_cursor(st.saved_row, st.saved_column);
  return status;
}

// After the trap of a failed or stopped run: the blocks completed before the failure are moved
// into place as the report, and a draft without blocks is removed (a setting-up run has no
// report of its own). Returns the trap's exit status.
int without_empty_report(RunState& st, Io& io, int status) {
  if (!st.setting_up) st.report.save_after_failure(io);
  return status;
}
}  // namespace

Text start_line(const RunState& st) {
  return Text("SRV>:Twinex ") + st.version + Text(" processing ") + Text(" started") + kNotice +
         spaces(10);
}

Text end_line(const RunState& st, const Text& time) {
  return Text("SRV>:Twinex ran at (") + time + Text(") ") +
         number_to_text(static_cast<double>(st.reported_count)) + Text(" Files processed ") +
         spaces(30);
}

void take_parameters(RunState& st, Io& io) {
  Parameters read;
  read_parameters(io, read);
  st.sign = std::move(read.sign);
  st.index_path = std::move(read.index_path);
  st.message_directory = std::move(read.message_directory);
}

void take_checkpoint(RunState& st, Io& io) {
  const Text* journal_line = st.pending_journal ? &st.pending_journal->checkpoint_line : nullptr;
  const std::optional<Checkpoint> read = read_checkpoint(io, journal_line);
  st.walk = WalkProgress::starting_from(read);
}

void take_lists(RunState& st, Io& io) {
  Lists lists = load_lists(io);
  st.type_exclusion = lists.type_exclusion.value_or(kDefaultTypeExclusion);
  st.subject_exemptions = std::move(lists.subject_exemptions);
  st.no_hold = std::move(lists.no_hold);
}

namespace {
// Any "/" with any "H" holds by status byte A; any "/" with any "V" by status byte B (wins). The
// tail is upper-cased already.
RunMode run_mode(const Text& tail) {
  RunMode mode = RunMode::kReportOnly;
  if (contains(tail, Text("/")) && contains(tail, Text("H"))) mode = RunMode::kHoldByStatusA;
  if (contains(tail, Text("/")) && contains(tail, Text("V"))) mode = RunMode::kHoldByStatusB;
  return mode;
}
}  // namespace

void take_command_tail(RunState& st, const Text& tail) {
  st.command_tail = upper(tail);
  st.run_mode = run_mode(st.command_tail);
}

void install_run_trap(RunState& st) {
  st.trap = Trap::kRun;
}

void show_start(RunState& st, Io& io) {
  const int row = io.screen.cursor_row();
  st.saved_column = io.screen.cursor_column();
  st.saved_row = io.screen.row_to_give_back(row);
  st.status_line = fit(start_line(st), kScreenColumns);
  io.screen.move_cursor(io.screen.status_row(), 1);
  io.screen.print(st.status_line);
  io.file_in_use.set(file_name::kParameters);
  st.trap = Trap::kConfiguration;
}

void show_end(RunState& st, Io& io) {
  st.status_line = left(end_line(st, io.clock.time_text()), kScreenColumns);
  io.screen.move_cursor(io.screen.status_row(), 1);
  io.screen.print(st.status_line);
}

namespace {
Text count(long n) {
  return trim_left(number_to_text(static_cast<double>(n)));
}

// What a run examined and did, in the words of both summaries.
Text examined_reported(const RunState& st) {
  return count(st.walk.examined_count) + Text(" examined, ") + count(st.reported_count) +
         Text(" duplicates reported, ");
}

Text exempted_kept(const RunState& st) {
  return count(st.exempt_count) + Text(" exempted by NOTA.DUP, ") + count(st.not_held_count) +
         Text(" kept from holding by NOHOLD.DUP");
}
}  // namespace

// Two lines, each within the 80 columns of a screen whatever the counts.
Text dry_run_summary(const RunState& st) {
  return Text("twinex: dry run: ") + examined_reported(st) + count(st.held_count) +
         Text(" would be held\ntwinex: ") + exempted_kept(st);
}

// Two lines, each within 80 columns at any count up to 65535: what the run found, then what it
// held and what the lists kept back, which leaves 32 columns for another count of the holds.
Text run_summary(const RunState& st) {
  return Text("twinex: ") + examined_reported(st) + count(st.exempt_count) +
         Text(" exempted by NOTA.DUP\ntwinex: ") + count(st.held_count) + Text(" held, ") +
         count(st.changed_count) + Text(" not held (changed), ") + count(st.not_held_count) +
         Text(" not held by NOHOLD.DUP");
}

int stop_couldnt_find(RunState& st, Io& io, const std::string& detail) {
  io.screen.tone(2000, 2);
  io.screen.print_line(Text("SRV>:Couldn't find ") + io.file_in_use.name());
  io.screen.print_line(Text("SRV>:Twinex processing ended.") + spaces(40));
  tell_system_detail(io, detail);
  try {
    io.files.close_all();
  } catch (const RunError&) {
    // Already stopping; nothing was written that a failed close could lose.
  }
  return restore_after(st, io, kExitConfiguration);
}

int run_twinex(Io& io, const Text& command_tail) {
  return run_twinex(io, RunOptions{command_tail});
}

namespace {
// Out of memory, whenever it happens, ends the run as a failure under the run trap does: one
// line, an entry in ERROR.LOG where one can be written, exit status 2. A file that could not be
// read for want of memory is no file the operator should look for.
int trap_out_of_memory(RunState& st, Io& io) {
  return without_empty_report(st, io, trap_run_failure(trapped(st), io, err::kOutOfMemory));
}

// Out of memory before the run has its state, or while its trap told a failure. A dry run
// writes no ERROR.LOG entry, as for any failure.
int out_of_memory_before_run(Io& io, bool dry_run) {
  if (!dry_run) {
    tell_out_of_memory(io);
    return kExitRunFailure;
  }
  try {
    io.screen.report_error(
        Text("twinex: Execution error # 7 Out of memory (dry run: ERROR.LOG "
             "not written)"));
  } catch (...) {
    // Nothing is left to tell it with.
  }
  return kExitRunFailure;
}

int caught_by_trap(RunState& st, Io& io, const std::function<int()>& work) {
  try {
    return work();
  } catch (const RunError& e) {
    if (e.number() == err::kOutOfMemory) return trap_out_of_memory(st, io);
    // A failure of the program's own without words of its own is told by its message.
    const std::string detail = e.detail().empty() ? error_message(e.number()).str() : e.detail();
    if (st.trap == Trap::kConfiguration) return stop_couldnt_find(st, io, detail);
    return without_empty_report(st, io, trap_run_failure(trapped(st), io, e.number(), detail));
  } catch (const StopSignal& s) {
    const int status = trap_stop_signal(trapped(st), io, s.signal_number());
    const bool blocks_in_place = !st.setting_up && st.report.save_after_failure(io);
    tell_done_before_stop(
        trapped(st), io,
        DoneBeforeStop{st.held_count, st.report.blocks_written(), blocks_in_place});
    return status;
  } catch (const std::bad_alloc&) {
    return trap_out_of_memory(st, io);
  }
}
}  // namespace

int under_traps(RunState& st, Io& io, const std::function<int()>& work) {
  try {
    return caught_by_trap(st, io, work);
  } catch (...) {
    // The trap itself failed (out of memory while telling a failure): the report's draft still
    // goes before the failure does.
    if (!st.setting_up) st.report.discard(io);
    throw;
  }
}

namespace {
// Takes the directory's lock; returns the exit status of a run that ends without it.
std::optional<int> take_lock(Io& io, DirectoryLock& lock, std::optional<int64_t> wait_seconds,
                             bool dry_run) {
  try {
    switch (lock.take(io, wait_seconds, dry_run)) {
      case DirectoryLock::Outcome::kHeld:
        break;
      case DirectoryLock::Outcome::kTimedOut:
        return kExitTryLater;
      case DirectoryLock::Outcome::kStopped:
        io.screen.report_warning(stop_line(pending_stop_signal()));
        return kExitStopped;
    }
  } catch (const RunError& e) {
    io.screen.report_error(failure_line(Text(), e.detail()));
    return kExitConfiguration;
  }
  if (pending_stop_signal() != 0) {  // stopped just as the other run ended
    io.screen.report_warning(stop_line(pending_stop_signal()));
    return kExitStopped;
  }
  return std::nullopt;
}
}  // namespace

int run_twinex(Io& io, const RunOptions& options) try {
  DirectoryLock lock(io.files.file_system());
  if (const auto ended = take_lock(io, lock, options.wait_seconds, options.dry_run)) return *ended;
  const ReadingOnly reading(io.files, options.dry_run);
  RunState st;
  st.dry_run = options.dry_run;
  st.keep_report = options.keep_report;
  show_start(st, io);
  return under_traps(st, io, [&] {
    const bool first_run = is_first_run(io);
    configure(st, io, options.command_tail);
    install_run_trap(st);
    if (first_run) warn_of_large_first_run(st, io);
    scan_index(st, io);
    const int finished = finish_run(st, io);
    const int status = restore_after(st, io, finished);
    if (!st.dry_run && finished == kExitOk) io.screen.log_line(run_summary(st));
    return status;
  });
} catch (const std::bad_alloc&) {
  return out_of_memory_before_run(io, options.dry_run);
}

int init_twinex(Io& io, bool dry_run, std::optional<int64_t> wait_seconds) try {
  DirectoryLock lock(io.files.file_system());
  if (const auto ended = take_lock(io, lock, wait_seconds, dry_run)) return *ended;
  return set_up_host(io, dry_run);
} catch (const std::bad_alloc&) {
  return out_of_memory_before_run(io, dry_run);
}

}  // namespace twinex
