// SIGINT, SIGTERM and SIGHUP during a run of the built program: the run stops after the record in
// hand with exit status 3, records nothing (no checkpoint, no history), gives the terminal back as
// it found it, and the next run does the whole work again, ending exactly where one clean run ends.
//
// The program runs on a pseudo-terminal, and the signal comes once the scan has shown its first
// message number. The run draws only the progress the terminal can show, so it is not held up
// by a terminal left unread: a stop that came too late for the middle of the scan is made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "child_run.hpp"
#include "index/index_record.hpp"
#include "stop_invariants.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using namespace std::chrono_literals;
using testing::ChildRun;
using testing::file_in;
using testing::Files;
using testing::names_differing;
using testing::report_blocks;
using testing::ScratchDir;
using testing::snapshot;

constexpr int kBulletins = 40000;
const std::string kCursorRequest = "\x1b[6n";
const std::string kCursorReply = "\x1b[5;1R";  // the operator's cursor: row 5, column 1
const std::string kProgress = "\x1b[24;74H";

// An 80x25 pseudo-terminal; the test keeps both ends open, so that the terminal's settings can be
// read after the program has gone.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      master_ = slave_ = -1;
      return;
    }
    // The program gets the terminal as its standard streams only.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }

  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  // Takes what the program has written within wait, answering each cursor report request.
  void read_for(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = output_.find(kCursorRequest, answered_); at != std::string::npos;
         at = output_.find(kCursorRequest, answered_)) {
      answered_ = at + kCursorRequest.size();
      if (answer_) {
        EXPECT_EQ(::write(master_, kCursorReply.data(), kCursorReply.size()),
                  static_cast<ssize_t>(kCursorReply.size()));
      }
    }
  }

  // Reads until the program has ended (or the limit has passed); returns its exit status.
  std::optional<int> drain_until_end(ChildRun& run, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!run.poll() && std::chrono::steady_clock::now() < deadline) read_for(10ms);
    if (run.poll()) {
      for (std::size_t before = 0; before != output_.size();) {
        before = output_.size();
        read_for(0ms);
      }
    }
    return run.poll();
  }

  void stop_answering() { answer_ = false; }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string output_;
  std::size_t answered_ = 0;
  bool answer_ = true;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int changed_records(const std::string& before, const std::string& after) {
  int changed = 0;
  const auto length = static_cast<std::size_t>(kRecordLength);
  for (std::size_t at = 0; at + length <= before.size() && at + length <= after.size();
       at += length) {
    changed += before.compare(at, length, after, at, length) != 0 ? 1 : 0;
  }
  return changed;
}

// The blocks of the report a run left, none when it left no report.
std::size_t blocks_left(const Files& files) {
  const auto report = file_in(files, "TWINEX.OUT");
  if (!report) return 0;
  const auto blocks = report_blocks(*report);
  EXPECT_TRUE(blocks.has_value()) << "a torn report: " << *report;
  return blocks ? blocks->size() : 0;
}

// One run in dir on a pseudo-terminal, given the signal once the scan has visibly started: it
// ends with exit status 3 and gives the terminal back as it found it.
void stop_once_started(const std::filesystem::path& dir, int signal, const char* argument,
                       std::string& output) {
  PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  const termios settings_before = tty.settings();
  {
    ChildRun run(dir, argument, tty.slave());
    ASSERT_TRUE(run.started());
    // Visibly started: the report's draft is begun and the first message number is on the
    // screen.
    ASSERT_TRUE(testing::eventually(
        [&] {
          tty.read_for(5ms);
          return tty.output().find(kProgress) != std::string::npos &&
                 std::filesystem::exists(dir / "TWINEX.$$$");
        },
        60s))
        << "the scan never showed its progress";
    ASSERT_FALSE(run.poll()) << "the run ended while its terminal was not being read";
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto status = tty.drain_until_end(run, 60s);
    ASSERT_TRUE(status.has_value()) << "the signalled run did not end";
    EXPECT_EQ(*status, 3);
  }
  EXPECT_TRUE(same_settings(tty.settings(), settings_before)) << "terminal settings changed";
  EXPECT_NE(tty.output().find("SRV>:Twinex stopped by signal"), std::string::npos);
  // The scrolling region is reset, and once the terminal is given back a line says what the
  // run did (checked by the caller).
  const std::size_t reset = tty.output().rfind("\x1b[r");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_GT(reset, tty.output().find("SRV>:Twinex stopped by signal"));
  output = tty.output();
}

TEST(Signals, StopMidScanRecordsNothingAndTheNextRunDoesTheWork) {
  struct Case {
    int signal;
    const char* argument;
    bool holds;  // the mode holds every duplicate it reports
  };
  const Case cases[] = {{SIGINT, "", false}, {SIGTERM, "/V", true}, {SIGHUP, "/H", true}};
  const fixture::HostDescription host = testing::large_host(kBulletins);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.argument);
    ScratchDir dir;
    const testing::StopAndCleanHosts hosts(dir, host);
    const Files& before = hosts.before;

    const Files clean = testing::clean_run(hosts, c.argument);
    const std::size_t clean_blocks = blocks_left(clean);
    EXPECT_GT(clean_blocks, 1000u);
    EXPECT_EQ(changed_records(before.at("MAIL.DAT"), clean.at("MAIL.DAT")),
              c.holds ? static_cast<int>(clean_blocks) : 0);

    // The stop is to land in the middle of the scan. The run sends the terminal only the
    // progress it can show, so a terminal left unread holds it up little, and on a loaded
    // machine the signal may come only after the last record: a stop all the same, that
    // records nothing, but not the one this test is for. The run is then made again from the
    // same host, a few times at most.
    Files stopped;
    std::string output;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        std::filesystem::remove_all(hosts.stopped);
        fixture::write_host(hosts.stopped, host);
      }
      ASSERT_NO_FATAL_FAILURE(stop_once_started(hosts.stopped, c.signal, c.argument, output));
      stopped = snapshot(hosts.stopped);
      testing::expect_stop_recorded_nothing(hosts, stopped);
      if (blocks_left(stopped) < clean_blocks) break;
    }
    const int held_before_stop =
        testing::expect_stop_left_what_a_run_cut_short_may(hosts, stopped, clean);
    const std::size_t stopped_blocks = blocks_left(stopped);
    EXPECT_LT(stopped_blocks, clean_blocks) << "the run was not stopped early, in five tries";
    EXPECT_LE(held_before_stop, static_cast<int>(stopped_blocks)) << "held but not reported";
    // The stop says what was not done, and what was: the records held and the blocks in place.
    EXPECT_NE(output.find(", checkpoint and history not written"), std::string::npos);
    const std::string done =
        "twinex: stopped: " +
        (held_before_stop == 0 ? std::string("nothing held")
                               : std::to_string(held_before_stop) + " held so far") +
        "; " +
        (stopped_blocks == 0
             ? std::string("no block")
             : std::to_string(stopped_blocks) + (stopped_blocks == 1 ? " block" : " blocks")) +
        " of this run in TWINEX.OUT";
    EXPECT_TRUE(ends_with(output, done + "\r\n")) << done << "\nin:\n" << output;

    testing::expect_next_run_ends_as_a_clean_run(hosts, c.argument, clean);
  }
}

// A signal while the program has the terminal in raw mode, waiting for the cursor report that
// the test never sends: the terminal gets its settings back and the run ends before it starts.
TEST(Signals, StopWhileAskingForTheCursorRestoresTheTerminal) {
  ScratchDir dir;
  dir.build_host("msg 10 B ALL W1AW : WEATHER NET\nmsg 11 B ALL W1AW : WEATHER NET\n");
  const Files before = snapshot(dir.path());
  PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  tty.stop_answering();
  const termios settings_before = tty.settings();
  ASSERT_NE(settings_before.c_lflag & ICANON, 0U);
  ChildRun run(dir.path(), "/V", tty.slave());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(testing::eventually(
      [&] {
        tty.read_for(5ms);
        return tty.output().find(kCursorRequest) != std::string::npos;
      },
      30s));
  EXPECT_EQ(tty.settings().c_lflag & ICANON, 0U) << "the program asks in raw mode";
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const auto status = tty.drain_until_end(run, 30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(same_settings(tty.settings(), settings_before)) << "terminal left in raw mode";
  // The scrolling region is reset; the line of what was done, nothing, comes after it.
  const std::string& out = tty.output();
  ASSERT_NE(out.rfind("\x1b[r"), std::string::npos);
  EXPECT_GT(out.rfind("\x1b[r"), out.find("SRV>:Twinex stopped by signal 2"));
  EXPECT_TRUE(
      ends_with(out, "twinex: stopped: nothing held; no block of this run in TWINEX.OUT\r\n"))
      << ::testing::PrintToString(out);
  EXPECT_EQ(names_differing(snapshot(dir.path()), before), std::vector<std::string>{})
      << "a run stopped before it began wrote";
}

}  // namespace
}  // namespace twinex

namespace twinex {
namespace {

// A dry run whose standard output is a pipe that nobody reads fills it and waits in a write; a
// stop signal ends it there as it ends a real run: status 3, nothing changed.
TEST(Signals, DryRunIntoAFullPipeStopsOnSigterm) {
  ScratchDir dir;
  fixture::write_host(dir.path(), testing::large_host(40000));
  const Files before = snapshot(dir.path());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(out[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::execl(TWINEX_BINARY, TWINEX_BINARY, "-n", "/V", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is full once nothing more goes in: the run waits in its write.
  int queued = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        int now = 0;
        ::ioctl(out[0], FIONREAD, &now);
        const bool still = now > 0 && now == queued;
        queued = now;
        std::this_thread::sleep_for(50ms);
        return still;
      },
      30s));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  const bool ended =
      testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  ASSERT_TRUE(ended) << "the dry run did not end on SIGTERM";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace twinex
