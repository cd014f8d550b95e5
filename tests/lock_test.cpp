// Two runs in one directory never interleave: a run waits for the directory's lock before it
// shows or touches anything, and two runs started at once end exactly as two runs one after the
// other would.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_run.hpp"
#include "held_lock.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using namespace std::chrono_literals;
using testing::ChildRun;
using testing::Files;
using testing::Finished;
using testing::names_differing;
using testing::report_times_masked;
using testing::run_to_end;
using testing::ScratchDir;
using testing::snapshot;

// The count of the end line "SRV>:Twinex ran at (hh:mm:ss)  N Files processed"; -1 without one.
long reported(const std::string& out) {
  const std::size_t end = out.find(" Files processed");
  const std::size_t open = out.rfind(") ", end);
  if (end == std::string::npos || open == std::string::npos) return -1;
  return std::stol(out.substr(open + 2, end - open - 2));
}

using testing::HeldLock;

// Whether the kernel's lock table shows pid waiting for a flock on the file with this inode.
// nullopt when the table cannot be read on this system.
std::optional<bool> waiting_for_lock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    if (w.size() < 7 || w[1] != "->" || w[2] != "FLOCK") continue;
    const std::string& id = w[6];
    if (w[5] == std::to_string(pid) && id.substr(id.rfind(':') + 1) == std::to_string(inode)) {
      return true;
    }
  }
  return false;
}

// Waits until every run is queued on the directory's lock; a bounded pause where the lock table
// cannot be read.
void wait_until_queued(const std::filesystem::path& dir, const std::vector<ChildRun*>& runs) {
  struct stat st {};
  ASSERT_EQ(::stat((dir / "TWINEX.LCK").c_str(), &st), 0);
  if (!waiting_for_lock(runs.front()->pid(), st.st_ino).has_value()) {
    std::this_thread::sleep_for(500ms);
    return;
  }
  for (ChildRun* run : runs) {
    ASSERT_TRUE(testing::eventually([&] { return *waiting_for_lock(run->pid(), st.st_ino); }, 30s))
        << "the run never waited for the lock";
  }
}

TEST(DirectoryLock, RunWaitsForTheLockThenDoesItsWork) {
  ScratchDir dir;
  const auto waiting_dir = dir / "waiting";
  const auto clean_dir = dir / "clean";
  const fixture::HostDescription host = fixture::parse_host(testing::kSmallHost);
  fixture::write_host(waiting_dir, host);
  fixture::write_host(clean_dir, host);
  const Files before = snapshot(waiting_dir);

  HeldLock lock(waiting_dir);
  ASSERT_TRUE(lock.held());
  ChildRun run(waiting_dir, "/V");
  ASSERT_TRUE(run.started());
  wait_until_queued(waiting_dir, {&run});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(run.poll().has_value()) << "the run did not wait for the lock";
  EXPECT_EQ(names_differing(snapshot(waiting_dir), before), std::vector<std::string>{})
      << "the run wrote while waiting";
  EXPECT_EQ(run.out(), "") << "the run showed its start line while waiting";

  lock.release();
  EXPECT_EQ(run.wait(60s).value_or(-1), 0);
  EXPECT_EQ(reported(run.out()), 3);
  ASSERT_EQ(run_to_end(clean_dir, "/V").status.value_or(-1), 0);
  const Files done = report_times_masked(snapshot(waiting_dir));
  EXPECT_EQ(names_differing(done, report_times_masked(snapshot(clean_dir))),
            std::vector<std::string>{})
      << "the waiting run's files differ";
  EXPECT_EQ(testing::file_in(done, "LAST.DUP"), " 4711\r\n");
}

// --wait bounds the wait: a run that cannot have the lock in time ends with 75 and one line,
// having touched nothing; a wait of more than a second is told once, naming the directory and
// the process that holds the lock. A stop while waiting is told on standard error.
TEST(DirectoryLock, TheWaitIsToldAndBounded) {
  const struct {
    const char* argument;
    bool stop;  // SIGTERM once the wait is told
    int status;
    bool told_waiting;
  } cases[] = {
      {"--wait=0", false, 75, false},
      {"--wait=2", false, 75, true},
      {"", true, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ScratchDir dir;
    dir.build_host(testing::kSmallHost);
    const Files before = snapshot(dir.path());
    std::string where;
    {
      std::error_code ignored;
      where = std::filesystem::canonical(dir.path(), ignored).string();
    }
    HeldLock lock(dir.path());
    ASSERT_TRUE(lock.held());
    ChildRun run(dir.path(), c.argument);
    ASSERT_TRUE(run.started());
    const std::string waiting = "twinex: waiting for another run in " + where + " (process " +
                                std::to_string(::getpid()) + ") to end\n";
    if (c.stop) {
      ASSERT_TRUE(testing::eventually([&] { return run.err() == waiting; }, 30s)) << run.err();
      ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(run.wait(60s).value_or(-1), c.status);
    EXPECT_EQ(run.out(), "");
    std::string err = run.err();
    if (c.told_waiting) {
      ASSERT_EQ(err.rfind(waiting, 0), 0u) << err;
      err.erase(0, waiting.size());
    }
    if (c.stop) {
      EXPECT_EQ(err, "SRV>:Twinex stopped by signal 15, nothing recorded\n");
    } else {
      EXPECT_EQ(err, "twinex: another run in " + where + " (process " + std::to_string(::getpid()) +
                         ") did not end within " + std::string(c.argument).substr(7) +
                         " s (--wait); nothing done\n");
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(DirectoryLock, TwoRunsAtOnceEndAsTwoRunsOneAfterTheOther) {
  // Started together, or both held at the lock first so that they race for it when it goes.
  for (const bool queue_first : {false, true}) {
    SCOPED_TRACE(queue_first ? "queued at the lock" : "started together");
    ScratchDir dir;
    const auto together_dir = dir / "together";
    const auto sequential_dir = dir / "sequential";
    const fixture::HostDescription host = testing::large_host(40000);
    fixture::write_host(together_dir, host);
    fixture::write_host(sequential_dir, host);

    std::vector<long> counts;
    {
      HeldLock lock(together_dir);
      if (!queue_first) lock.release();
      ChildRun first(together_dir, "/V");
      ChildRun second(together_dir, "/V");
      ASSERT_TRUE(first.started() && second.started());
      if (queue_first) {
        wait_until_queued(together_dir, {&first, &second});
        lock.release();
      }
      EXPECT_EQ(first.wait(120s).value_or(-1), 0);
      EXPECT_EQ(second.wait(120s).value_or(-1), 0);
      counts = {reported(first.out()), reported(second.out())};
    }

    const Finished one = run_to_end(sequential_dir, "/V");
    const Finished two = run_to_end(sequential_dir, "/V");
    ASSERT_EQ(one.status.value_or(-1), 0);
    ASSERT_EQ(two.status.value_or(-1), 0);
    std::vector<long> sequential_counts = {reported(one.out), reported(two.out)};
    EXPECT_GT(sequential_counts[0], 1000);
    EXPECT_EQ(sequential_counts[1], 0);
    std::sort(counts.begin(), counts.end());
    std::sort(sequential_counts.begin(), sequential_counts.end());
    EXPECT_EQ(counts, sequential_counts) << "each run did its own share of the work";

    EXPECT_EQ(names_differing(report_times_masked(snapshot(together_dir)),
                              report_times_masked(snapshot(sequential_dir))),
              std::vector<std::string>{})
        << "differ from two runs in turn";
  }
}

}  // namespace
}  // namespace twinex
