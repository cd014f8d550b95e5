#include "run/run.hpp"

#include <fcntl.h>

#include <cerrno>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "index/checkpoint.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"
#include "run/signals.hpp"

namespace twinex {

namespace {
// Two runs in one directory would both append to the same history: the second waits.
class DirectoryLock {
 public:
  explicit DirectoryLock(FileSystem& fs) : fs_(fs), fd_(fs.open(".", O_RDONLY, 0)) {
    if (fd_ < 0) return;
    while (fs_.lock_exclusive(fd_) == -EINTR && pending_stop_signal() == 0) {
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  FileSystem& fs_;
  int fd_;
};

void configure(RunState& st, Io& io, const Text& command_tail) {
  read_parameters(st, io);
  finish_unfinished_commit(st, io);
  read_checkpoint(st, io);
  load_lists(st, io);
  io.files.close_all();
  take_command_tail(st, command_tail);
  start_report(st, io);
}

// Nothing of the run is recorded: the next run does its work again on the new index.
int end_on_replaced_index(RunState& st, Io& io) {
  discard_report(st, io);
  io.screen.report_error(Text("twinex: ") + st.index_path +
                         Text(" was replaced while the run went on (packed into a new file?): "
                              "nothing recorded; the next run checks the new index"));
  return kExitTryAgain;
}

int finish_run(RunState& st, Io& io) {
  io.files.close_all();
  stop_if_signalled();
  if (st.dry_run) {
    io.screen.emit(std::string(dry_run_summary(st).view()) + "\n");
  } else {
    if (!index_still_named(st, io)) return end_on_replaced_index(st, io);
    publish_report(st, io);
    commit_run(st, io);
  }
  finish_report(st, io);
  io.files.close_all();
  show_end(st, io);
  return kExitOk;
}

int restore_after(RunState& st, Io& io, int status) {
  io.screen.move_cursor(st.saved_row, st.saved_column);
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

void show_start(RunState& st, Io& io) {
  const int row = io.screen.cursor_row();
  st.saved_column = io.screen.cursor_column();
  st.saved_row = io.screen.row_to_give_back(row);
  st.status_line = fit(start_line(st), kScreenColumns);
  io.screen.move_cursor(io.screen.status_row(), 1);
  io.screen.print(st.status_line);
  st.last_file = file_name::kParameters;
  st.trap = Trap::kConfiguration;
}

void show_end(RunState& st, Io& io) {
  st.status_line = left(end_line(st, io.clock.time_text()), kScreenColumns);
  io.screen.move_cursor(io.screen.status_row(), 1);
  io.screen.print(st.status_line);
}

Text dry_run_summary(const RunState& st) {
  auto count = [](long n) { return trim_left(number_to_text(static_cast<double>(n))); };
  return Text("twinex: dry run: ") + count(st.examined_count) + Text(" examined, ") +
         count(st.reported_count) + Text(" duplicates reported, ") + count(st.held_count) +
         Text(" would be held, ") + count(st.exempt_count) + Text(" exempted by NOTA.DUP, ") +
         count(st.not_held_count) + Text(" kept from holding by NOHOLD.DUP; no file changed");
}

int stop_couldnt_find(RunState& st, Io& io, const std::string& detail) {
  io.screen.tone(2000, 2);
  io.screen.print_line(Text("SRV>:Couldn't find ") + st.last_file);
  io.screen.print_line(Text("SRV>:Twinex processing ended.") + spaces(40));
  tell_system_detail(st, io, detail);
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

int run_twinex(Io& io, const RunOptions& options) {
  DirectoryLock lock(io.files.file_system());
  if (pending_stop_signal() != 0) return kExitStopped;  // stopped while waiting for the other run
  RunState st;
  st.dry_run = options.dry_run;
  st.keep_report = options.keep_report;
  show_start(st, io);
  try {
    configure(st, io, options.command_tail);
    install_run_trap(st);
    scan_index(st, io);
    return restore_after(st, io, finish_run(st, io));
  } catch (const RunError& e) {
    if (st.trap == Trap::kConfiguration) return stop_couldnt_find(st, io, e.detail());
    return trap_run_failure(st, io, e.number(), e.detail());
  } catch (const StopSignal& s) {
    return trap_stop_signal(st, io, s.signal_number());
  } catch (const std::bad_alloc&) {
    if (st.trap == Trap::kConfiguration) return stop_couldnt_find(st, io);
    return trap_run_failure(st, io, err::kOutOfMemory);
  }
}

}  // namespace twinex
