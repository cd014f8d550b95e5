// The built program as a child process that a test can watch, signal and wait for (ChildRun, one
// twin for each platform), and the files of a host directory as one comparable snapshot. Every
// wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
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

// The files a run reads or writes, by name; nullopt for a file that is not there. The report's
// date and time come from the wall clock, so they are masked.
using Snapshot = std::map<std::string, std::optional<std::string>>;

inline std::string mask_report_times(std::string report) {
  const std::string lead = " found by Twinex on ";
  constexpr std::size_t kStampLength = 23;  // mm-dd-yyyy at hh:mm:ss
  for (std::size_t at = report.find(lead); at != std::string::npos; at = report.find(lead, at)) {
    at += lead.size();
    report.replace(at, std::min(kStampLength, report.size() - at), "DATE at TIME");
  }
  return report;
}

inline Snapshot snapshot(const std::filesystem::path& dir) {
  Snapshot files;
  for (const char* name : {"MAIL.DAT", "LAST.DUP", "TWINEX.D1", "TWINEX.D2", "TWINEX.D3",
                           "TWINEX.D4", "TWINEX.D5", "TWINEX.OUT", "ERROR.LOG", "LAST.$$$"}) {
    std::optional<std::string> bytes;
    if (std::filesystem::exists(dir / name)) bytes = fixture::read_file(dir / name);
    if (bytes && std::string(name) == "TWINEX.OUT") bytes = mask_report_times(*bytes);
    files[name] = bytes;
  }
  return files;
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
  fixture::HostDescription host;
  host.checkpoint = " 5";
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
