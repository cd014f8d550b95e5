// The built program (or another named) as a child process that a test can watch, signal and wait
// for (ChildRun, one twin for each platform), or run to its end; the benchmark starts every
// program it times through it too. Every wait a test uses is bounded; the benchmark's timed wait
// (finish) waits for the end however long it takes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_builder.hpp"

#ifdef _WIN32
#include "child_run_win.hpp"
#else
#include "child_run_posix.hpp"
#endif

namespace twinex::testing {

// Polls until done() holds or the limit has passed; returns done() at the end.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A run of the built program in dir to its end, as ChildRun starts it without a terminal.
struct Finished {
  std::optional<int> status;  // nullopt: still running after two minutes, and killed
  std::string out;
};

inline Finished run_to_end(const std::filesystem::path& dir, const std::string& argument) {
  ChildRun run(dir, argument);
  Finished f;
  f.status = run.wait(std::chrono::minutes(2));
  f.out = run.out();
  return f;
}

// Three copies of one bulletin after the checkpoint, whose key the history already knows: a run
// over it reports and holds all three.
inline const char* const kSmallHost =
    "checkpoint 4700\n"
    "msg 4709 B ALL W1AW : WEATHER NET\n"
    "msg 4710 B ALL W1AW : WEATHER NET\n"
    "msg 4711 B ALL W1AW : WEATHER NET\n"
    "file TWINEX.D5  4600ALL < W1AW = WEATHER NET\n";

// A host with count eligible bulletins after the checkpoint, every tenth of them a repeat of one
// of a hundred keys (so that runs report and hold), and a history that already knows some keys.
inline fixture::HostDescription large_host(int count) {
  // No LAST.DUP: more new messages than half the numbers lie behind a checkpoint, not above it.
  fixture::HostDescription host;
  for (int i = 0; i < count; ++i) {
    fixture::Message m;
    m.number = 10 + i;
    m.to = "ALL";
    const bool repeat = i % 10 == 0;
    m.from = repeat ? "W1AW" : "W" + std::to_string(i % 7) + "AW";
    m.subject = repeat ? "REPEAT " + std::to_string(i / 10 % 100) : "ITEM " + std::to_string(i);
    host.messages.push_back(m);
  }
  for (int k = 0; k < 100; k += 7) {
    host.add_file_line("TWINEX.D5", "    7ALL < W1AW = REPEAT " + std::to_string(k));
  }
  return host;
}

}  // namespace twinex::testing
