// Micro-benchmarks of the history's start (five full files read and indexed), of the two steps a
// run repeats for every record: the history search (over five full history files) and a whole
// scan step (read the record, look it up, hold it, report it). Each works in its own copy of a
// generated host, made the current directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dupe/history.hpp"
#include "host_builder.hpp"
#include "host_cases.hpp"
#include "index/index_record.hpp"
#include "prim/channels.hpp"
#include "prim/clock.hpp"
#include "prim/console.hpp"
#include "prim/files.hpp"
#include "report/report.hpp"
#include "run/examine.hpp"
#include "run/run_state.hpp"

namespace fs = std::filesystem;
using namespace twinex;

namespace {

constexpr long kIndexRecords = 8000;

// The generated host, written once; every benchmark works in a fresh copy.
class Hosts {
 public:
  Hosts() {
    std::string pattern = (fs::temp_directory_path() / "twinex-micro-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    host_ = bench::make_case(kIndexRecords);
    fixture::write_host(root_ / "host", host_);
  }
  ~Hosts() {
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path(), ignored);
    fs::remove_all(root_, ignored);
  }
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // A fresh copy of the host, made the current directory.
  void enter_copy() {
    const fs::path run = root_ / "run";
    fs::current_path(root_);
    fs::remove_all(run);
    fs::copy(root_ / "host", run, fs::copy_options::recursive);
    fs::current_path(run);
  }
  const fixture::HostDescription& host() const { return host_; }

 private:
  fs::path root_;
  fixture::HostDescription host_;
};

Hosts& hosts() {
  static Hosts instance;
  return instance;
}

// The keys and numbers of the index's records, newest first, as the scan meets them.
struct Lookup {
  Text msg_text;
  Text key;
};
std::vector<Lookup> lookups() {
  std::vector<Lookup> out;
  const auto& messages = hosts().host().messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const IndexRecord record = fixture::make_record(*it);
    out.push_back({msg_text(record.message_number()), bulletin_key(record)});
  }
  return out;
}

// A run in the current directory, configured as a run with /V would be, ready to scan.
struct Run {
  NativeFileSystem native;
  Channels files{native};
  ScreenConsole screen;
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, screen, clock};
  std::unique_ptr<RunState> st = std::make_unique<RunState>();

  void configure() {
    st = std::make_unique<RunState>();
    st->sign = "N0CALL";
    st->index_path = "MAIL.DAT";
    st->message_directory = "MAIL";
    st->command_tail = "/V";
    st->run_mode = RunMode::kHoldByStatusB;
    st->trap = Trap::kRun;
    st->report.start(io, report_settings(*st));
  }
};

// The first search of a run: the five full history files read and indexed, then one lookup.
void BM_LoadHistory(benchmark::State& state) {
  hosts().enter_copy();
  const std::vector<Lookup> keys = lookups();
  Run run;
  for (auto _ : state) {
    RunState st;
    benchmark::DoNotOptimize(
        st.history.search_and_record(run.io, history_reading(st), keys[0].msg_text, keys[0].key)
            .count());
  }
  run.files.close_all();
}
BENCHMARK(BM_LoadHistory);

// HistoryView::search_and_record: all five files searched, the key line recorded, and the view
// rotated whenever its newest file grows past the limit.
void BM_SearchAndRecord(benchmark::State& state) {
  hosts().enter_copy();
  const std::vector<Lookup> keys = lookups();
  Run run;
  run.configure();
  run.st->history.search_and_record(run.io, history_reading(*run.st), keys[0].msg_text,
                                    keys[0].key);  // loads
  std::size_t next = 1;
  int64_t hits = 0;
  for (auto _ : state) {
    const HitList found = run.st->history.search_and_record(run.io, history_reading(*run.st),
                                                            keys[next].msg_text, keys[next].key);
    hits += found.count();
    if (++next == keys.size()) {
      // Each pass over the index is a run of its own, starting from the files as they were.
      state.PauseTiming();
      run.configure();
      run.st->history.search_and_record(run.io, history_reading(*run.st), keys[0].msg_text,
                                        keys[0].key);
      next = 1;
      state.ResumeTiming();
    }
  }
  state.counters["hits/record"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  run.files.close_all();
}
BENCHMARK(BM_SearchAndRecord);

// One step of the scan: read the record from the index, then visit_record (progress, key,
// history search and record, verdict, hold with /V, report block), newest record first.
void BM_ScanStep(benchmark::State& state) {
  hosts().enter_copy();
  Run run;
  run.configure();
  run.files.open(run.st->index_path, channel::kIndex, OpenMode::kRandom, kRecordLength);
  const long last = run.files.length(channel::kIndex) / kRecordLength;
  long r = last;
  long reported = 0;
  auto waiting = std::make_unique<ExaminedBulletins>();
  for (auto _ : state) {
    const IndexRecord record = read_index_record(run.st->index_path, run.io, r);
    benchmark::DoNotOptimize(
        visit_record(*run.st, run.io, walk_rules(*run.st), *waiting, r, record));
    if (--r < 2) {
      // Each pass over the index is a run of its own, in a fresh copy of the host.
      state.PauseTiming();
      waiting->finish(*run.st, run.io);
      waiting = std::make_unique<ExaminedBulletins>();
      reported += run.st->reported_count;
      run.files.close_all();
      hosts().enter_copy();
      run.configure();
      run.files.open(run.st->index_path, channel::kIndex, OpenMode::kRandom, kRecordLength);
      r = last;
      state.ResumeTiming();
    }
  }
  reported += run.st->reported_count;
  state.counters["reported/record"] =
      benchmark::Counter(static_cast<double>(reported), benchmark::Counter::kAvgIterations);
  run.files.close_all();
}
BENCHMARK(BM_ScanStep);

}  // namespace

BENCHMARK_MAIN();
