// What scripts/run-sample shows of the sample host: `twinex /V` on a fresh copy of
// sample/host.txt reports ten duplicates and holds them, but for the one NOHOLD.DUP keeps; the
// host takes the report in, and a second run finds nothing new and has nothing to warn about.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "index/index_record.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Files;
using testing::ProgramResult;
using testing::run_program;
using testing::ScratchDir;
using testing::snapshot;

// The duplicates the first run reports, in the report's order: the index is walked newest first,
// so of two copies the older one is reported.
const std::vector<long> kReported = {4707, 4702, 4690, 4687, 4686, 4685, 4684, 4683, 4682, 4681};
// The records it holds: every one reported but 4686, the KEPS bulletin NOHOLD.DUP names.
const std::set<long> kHeld = {4681, 4682, 4683, 4684, 4685, 4687, 4690, 4702, 4707};

// The message number of each block of a report, in order.
std::vector<long> reported_numbers(const std::string& report) {
  std::vector<long> numbers;
  for (const std::string& block :
       testing::report_blocks(report).value_or(std::vector<std::string>{})) {
    numbers.push_back(std::atol(block.c_str() + std::string("\r\nMsg. #").size()));
  }
  return numbers;
}

// The message numbers of the records held by status byte B, as /V holds them.
std::set<long> held_by_status_b(const std::string& index) {
  std::set<long> held;
  const auto width = static_cast<std::size_t>(kRecordLength);
  for (std::size_t at = 0; at + width <= index.size(); at += width) {
    const IndexRecord record(std::string_view(index).substr(at, width));
    if (record.status_b() == 1 && record.hold_marker() == kHeldMarker) {
      held.insert(static_cast<long>(record.message_number()));
    }
  }
  return held;
}

TEST(SampleHost, FirstRunReportsTenAndHoldsNineTheSecondFindsNothingNew) {
  ScratchDir dir;
  const std::string sample = std::string(TWINEX_SOURCE_DIR) + "/sample/host.txt";
  ASSERT_EQ(testing::run_binary(TWINEX_MKHOST, dir.path(), "'" + sample + "' host").status, 0);
  const std::filesystem::path host = dir / "host";
  EXPECT_EQ(held_by_status_b(fixture::read_file(host / "MAIL.DAT")), std::set<long>{});

  const ProgramResult first = run_program(host, "/V");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(")  10 Files processed\n"), std::string::npos) << first.out;
  const Files after_first = snapshot(host);
  ASSERT_EQ(after_first.count("TWINEX.OUT"), 1u);
  EXPECT_EQ(reported_numbers(after_first.at("TWINEX.OUT")), kReported);
  EXPECT_EQ(held_by_status_b(after_first.at("MAIL.DAT")), kHeld);
  EXPECT_EQ(after_first.at("LAST.DUP"), " 4712\r\n");  // the newest message

  // The host takes the report in, as its import does: read, then gone from its name.
  std::filesystem::rename(host / "TWINEX.OUT", host / "TAKEN.OUT");
  Files taken = testing::without(after_first, {"TWINEX.OUT"});
  taken["TAKEN.OUT"] = after_first.at("TWINEX.OUT");

  // Nothing new: no bulletin counted, no report, no warning, every file as the host left it.
  const ProgramResult second = run_program(host, "/V");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_NE(second.out.find(")  0 Files processed\n"), std::string::npos) << second.out;
  EXPECT_EQ(snapshot(host), taken);
}

}  // namespace
}  // namespace twinex
