// Console control events during a run of the built program on Windows: Ctrl+C stops the run
// after the record in hand with exit status 3 and nothing recorded, and the next run does the
// work; Ctrl+C ends a wait for the directory's lock at once. Each run is in a process group of
// its own, so that the event goes to it alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_run.hpp"
#include "stop_invariants.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using namespace std::chrono_literals;
using testing::ChildRun;
using testing::Files;
using testing::names_differing;
using testing::ScratchDir;
using testing::snapshot;

constexpr int kBulletins = 40000;

// Sends the event to the run's process group; false when the system delivers no such event.
bool send(DWORD event, const ChildRun& run) {
  return ::GenerateConsoleCtrlEvent(event, run.pid()) != 0;
}

bool has_console() {
  const HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(out);
  return true;
}

class ControlEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_console()) {
      GTEST_SKIP() << "no console to send control events in (under Wine, standard input must "
                      "be a terminal: scripts/wine-console)";
    }
  }
};

TEST_F(ControlEvents, CtrlCStopsTheScanAndTheNextRunDoesTheWork) {
  const fixture::HostDescription host = testing::large_host(kBulletins);
  ScratchDir dir;
  const testing::StopAndCleanHosts hosts(dir, host);
  const auto& stopped_dir = hosts.stopped;
  {
    ChildRun run(stopped_dir, "/V");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(testing::eventually(
        [&] { return std::filesystem::exists(stopped_dir / "TWINEX.$$$") || run.poll(); }, 60s))
        << "the scan never started";
    ASSERT_FALSE(run.poll()) << "the run ended before it could be stopped";
    ASSERT_TRUE(send(CTRL_C_EVENT, run)) << ::GetLastError();
    const auto status = run.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the stopped run did not end";
    EXPECT_EQ(*status, 3);
    // In the console's own words, on standard error as the other stops.
    EXPECT_NE(run.err().find("SRV>:Twinex stopped by Ctrl+C, checkpoint and history not written"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.err().find("twinex: stopped: "), std::string::npos) << run.err();
  }
  const Files stopped = snapshot(stopped_dir);
  testing::expect_stop_recorded_nothing(hosts, stopped);
  const Files clean = testing::clean_run(hosts, "/V");
  testing::expect_stop_left_what_a_run_cut_short_may(hosts, stopped, clean);
  testing::expect_next_run_ends_as_a_clean_run(hosts, "/V", clean);
}

TEST_F(ControlEvents, CtrlCEndsTheWaitForTheDirectoryLock) {
  ScratchDir dir;
  const auto host = dir / "host";
  fixture::write_host(host, fixture::parse_host(testing::kSmallHost));
  const Files before = snapshot(host);
  testing::HeldDirectoryLock lock(host);
  ASSERT_TRUE(lock.held());
  ChildRun run(host, "/V");
  ASSERT_TRUE(run.started());
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(run.poll()) << "the run did not wait for the lock";
  ASSERT_TRUE(send(CTRL_C_EVENT, run)) << ::GetLastError();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run.wait(30s).value_or(-1), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run.out(), "") << "the run showed its start line";
  EXPECT_NE(run.err().find("SRV>:Twinex stopped by Ctrl+C, nothing recorded"), std::string::npos)
      << run.err();
  EXPECT_EQ(names_differing(snapshot(host), before), std::vector<std::string>{})
      << "the run wrote a file";
}

TEST_F(ControlEvents, CtrlBreakStopsTheRunToo) {
  ScratchDir dir;
  const auto host = dir / "host";
  fixture::write_host(host, testing::large_host(kBulletins));
  ChildRun run(host, "/V");
  ASSERT_TRUE(testing::eventually(
      [&] { return std::filesystem::exists(host / "TWINEX.$$$") || run.poll(); }, 60s));
  ASSERT_FALSE(run.poll()) << "the run ended before it could be stopped";
  if (!send(CTRL_BREAK_EVENT, run)) {
    GTEST_SKIP() << "this system delivers no Ctrl+Break to a process group (Wine delivers only "
                    "Ctrl+C); error "
                 << ::GetLastError();
  }
  EXPECT_EQ(run.wait(60s).value_or(-1), 3);
  EXPECT_NE(run.err().find("SRV>:Twinex stopped by Ctrl+Break, checkpoint and history not written"),
            std::string::npos)
      << run.err();
}

}  // namespace
}  // namespace twinex
