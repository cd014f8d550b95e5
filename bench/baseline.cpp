// The old baseline: the job done as plainly as it reads, with nothing kept between records. For
// each record every history file is opened, read whole and searched; the key line is appended
// with its own open, write and close; a report block is appended with its own open and close; a
// hold is written at once. Nothing is synced and there is no journal. The benchmark's hosts have
// no list files, so nothing is excluded or exempt.
//
// Usage: twinex_bench_baseline MODE   (in the host's directory; MODE /H, /V or empty)
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "peer_io.hpp"
#include "peer_job.hpp"

namespace {

using namespace twinex::bench;

constexpr int kHistoryFileCount = 5;
constexpr long kHistoryLimit = 32000;
const char* const kReportName = "TWINEX.OUT";

void rotate_files() {
  if (file_exists("TWINEX.D1") && ::unlink("TWINEX.D1") != 0) fail_call("unlink");
  for (int k = 2; k <= kHistoryFileCount; ++k) {
    const std::string name = "TWINEX.D" + std::to_string(k);
    const std::string lower = "TWINEX.D" + std::to_string(k - 1);
    if (file_exists(name) && ::rename(name.c_str(), lower.c_str()) != 0) fail_call("rename");
  }
}

void baseline_run(const std::string& mode) {
  const Setup setup = read_setup(mode);
  write_new(kReportName, report_header(setup.sign));

  long records = 0;
  const int index = open_index(setup, records);
  Walk walk(setup);
  std::string record;
  for (long r = records; r >= 2; --r) {
    read_record(index, r, record);
    const Visit visit = walk.visit(record);
    if (visit == Visit::kStop) break;
    if (visit == Visit::kPass) continue;
    const std::string msg_text = std::to_string(number_of(record));
    const std::string key = key_of(record);

    std::vector<std::string> hits;
    for (int i = kHistoryFileCount; i >= 1; --i) {
      const std::string name = "TWINEX.D" + std::to_string(i);
      if (!file_exists(name)) continue;
      const std::string x = read_whole(name);
      for (std::size_t p = x.find(key); p != std::string::npos; p = x.find(key, p + 1)) {
        if (starts_key_line(x, p) && hits.size() < 20) hits.push_back(entry_at(x, p));
      }
    }
    if (append_to("TWINEX.D" + std::to_string(kHistoryFileCount), history_line(msg_text, key)) >
        kHistoryLimit) {
      rotate_files();
    }

    if (hits.empty()) continue;
    hold(setup, index, r, record);
    append_to(kReportName, report_block(msg_text, hits, key, date_and_time()));
  }
  ::close(index);

  write_new("LAST.DUP", checkpoint_line(walk.new_checkpoint) + "\r\n");
  if (append_to(kReportName, "") < 60 && ::unlink(kReportName) != 0) fail_call("unlink");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    baseline_run(argc > 1 ? argv[1] : "");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinex_bench_baseline: %s\n", e.what());
    return 1;
  }
}
