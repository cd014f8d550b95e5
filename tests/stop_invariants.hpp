// What a stop must leave, whatever stopped the run (a POSIX signal in signal_test.cpp, a console
// control event in stop_win_test.cpp): checked in one place, so that both ways of stopping are
// held to the same invariants, and those of them that hold for any run cut short by the rules
// the fault and crash sweeps hold a run to (run_invariants.hpp).
//
//   - A run stopped mid-scan records nothing: every file but the index (the records held before
//     the stop) and the report (the blocks written before it) is as it was.
//   - Those two are as a run cut short may leave them: each record as before or wholly held, the
//     report the clean run's first blocks, whole.
//   - The next run does the whole work again and ends where one clean run over the same host
//     ends, file for file, the report's times aside.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "run_invariants.hpp"
#include "test_support.hpp"

namespace twinex::testing {

// Two copies of one host: one for the run that is stopped, one for a clean run, and the files
// of both before either ran.
struct StopAndCleanHosts {
  StopAndCleanHosts(const ScratchDir& dir, const fixture::HostDescription& host)
      : stopped(dir / "stopped"), clean(dir / "clean") {
    fixture::write_host(stopped, host);
    fixture::write_host(clean, host);
    before = snapshot(stopped);
  }
  std::filesystem::path stopped;
  std::filesystem::path clean;
  Files before;
};

// The stopped run recorded nothing: only the index and the report may differ from before.
inline void expect_stop_recorded_nothing(const StopAndCleanHosts& hosts, const Files& stopped) {
  EXPECT_EQ(names_differing(without(stopped, {"MAIL.DAT", "TWINEX.OUT"}),
                            without(hosts.before, {"MAIL.DAT", "TWINEX.OUT"})),
            std::vector<std::string>{})
      << "changed by the stopped run";
}

// One clean run over the clean copy, to its end; the files it leaves.
inline Files clean_run(const StopAndCleanHosts& hosts, const std::string& argument) {
  EXPECT_EQ(run_to_end(hosts.clean, argument).status.value_or(-1), 0) << "the clean run failed";
  return snapshot(hosts.clean);
}

// The index and the report of the stopped run are as any run cut short may leave them: each
// record as before or wholly as the clean run holds it, and the report (its times aside, since
// each run reads the clock) the header and the clean run's first blocks. Returns how many records
// the stopped run held.
inline int expect_stop_left_what_a_run_cut_short_may(const StopAndCleanHosts& hosts,
                                                     const Files& stopped, const Files& clean) {
  Faults faults;
  const int held = index_records_as_before_or_held(
      hosts.before.at("MAIL.DAT"), clean.at("MAIL.DAT"), stopped.at("MAIL.DAT"), faults);
  const auto clean_blocks = report_blocks(report_times_masked(clean).at("TWINEX.OUT"));
  EXPECT_TRUE(clean_blocks.has_value()) << "the clean run's report is torn";
  report_begins_the_clean_one(hosts.before, clean_blocks.value_or(Blocks{}),
                              report_times_masked(stopped), faults);
  expect_no_faults(faults, "the directory after the stop");
  return held;
}

// The next run over the stopped copy does the whole work again and leaves what the clean run
// left.
inline void expect_next_run_ends_as_a_clean_run(const StopAndCleanHosts& hosts,
                                                const std::string& argument, const Files& clean) {
  ASSERT_EQ(run_to_end(hosts.stopped, argument).status.value_or(-1), 0)
      << "the run after the stop failed";
  Faults faults;
  ends_as_the_clean_run(report_times_masked(clean), report_times_masked(snapshot(hosts.stopped)),
                        "MAIL.DAT", {}, faults);
  expect_no_faults(faults, "the run after the stop");
}

}  // namespace twinex::testing
