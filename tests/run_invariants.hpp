// The rules a run cut short is held to, whatever cut it short (a failed call, a crash, a stop, a
// host changing its files beside it), and the rules the run after it is held to: each a function
// of its own that adds what it finds wrong to a list of faults, so that the fault, crash, stop
// and live-host sweeps check the same rule in the same way and name it alike.
//
// Most rules compare with one clean run over the same host: the host's files before it, the
// files it leaves, the blocks of its report and the states its history passes through.
//
//   What a directory after a run cut short may hold:
//     - each index record as before, or wholly as the clean run holds it;
//     - the checkpoint old or new;
//     - a history the clean run passes through;
//     - a report that is absent, the old one, or the header and whole blocks: the clean run's
//       first blocks, in order;
//     - nothing new beside the host's files, the clean run's and what may stay.
//   What the run after it leaves, together with it:
//     - every file as the clean run leaves it, but those the host may have had in between;
//     - every block of the clean run told, and no other, none twice in one report.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_record.hpp"
#include "prim/number.hpp"
#include "test_support.hpp"

namespace twinex::testing {

// What a rule found wrong, one fault an item, each a sentence of its own.
using Faults = std::vector<std::string>;
// The blocks of a report, in the order told.
using Blocks = std::vector<std::string>;

// The faults one a line, for a failed check's message.
inline std::string lines(const Faults& faults) {
  std::string all;
  for (const std::string& fault : faults) all += "\n  " + fault;
  return all;
}

// For a sweep that checks as it goes: the check fails, telling every fault found in what it
// checked (the directory after which run), unless none was found.
inline void expect_no_faults(const Faults& faults, const std::string& what) {
  EXPECT_TRUE(faults.empty()) << what << " falls short:" << lines(faults);
}

// Bytes with line ends and other control bytes made visible.
inline std::string visible(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The block's head line up to its count: "Msg. #302".
inline std::string block_name(const std::string& block) {
  const std::size_t end = block.find(" Possible");
  return block.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// The drafts a run writes a file through before renaming it over the host's name.
inline const std::vector<std::string> kDraftNames = {"TWINEX.$$$", "TWINEX.$$H", "LAST.$$$",
                                                     "TWINEX.JN$"};

inline constexpr auto kRecordWidth = static_cast<std::size_t>(kRecordLength);

// ---- Comparing with the clean run --------------------------------------------------------------

inline std::string record_state(const IndexRecord& r) {
  std::ostringstream s;
  s << "A " << int{r.status_a()} << " B " << int{r.status_b()} << " marker "
    << int{r.hold_marker()};
  return s.str();
}

// The index is the clean run's, record for record; each record that is not is told by its
// message number and its hold's bytes.
inline void index_as_the_clean_run(const std::string& now, const std::string& clean,
                                   Faults& faults) {
  if (now.size() != clean.size()) {
    faults.push_back("the index has " + std::to_string(now.size()) + " bytes, the clean run's " +
                     std::to_string(clean.size()));
    return;
  }
  for (std::size_t at = 0; at + kRecordWidth <= now.size(); at += kRecordWidth) {
    if (now.compare(at, kRecordWidth, clean, at, kRecordWidth) == 0) continue;
    const IndexRecord got(std::string_view(now).substr(at, kRecordWidth));
    const IndexRecord want(std::string_view(clean).substr(at, kRecordWidth));
    faults.push_back("index record of Msg. #" + msg_text(want.message_number()).str() +
                     " has status " + record_state(got) + ", the clean run leaves " +
                     record_state(want));
  }
}

// The first line where two texts part.
inline std::string first_difference(const std::string& now, const std::string& clean) {
  std::size_t at = 0;
  while (at < now.size() && at < clean.size() && now[at] == clean[at]) ++at;
  const std::size_t line = now.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line == std::string::npos || at == 0 ? 0 : line + 1;
  auto line_at = [from](const std::string& s) {
    return from >= s.size() ? std::string("<end>")
                            : visible(s.substr(from, s.find('\n', from) - from));
  };
  return "at byte " + std::to_string(at) + ": \"" + line_at(now) + "\", the clean run's \"" +
         line_at(clean) + "\"";
}

// The file is there with the clean run's bytes, or missing as after the clean run.
inline void file_as_the_clean_run(const Files& now, const Files& clean, const std::string& name,
                                  Faults& faults) {
  const auto got = file_in(now, name);
  const auto want = file_in(clean, name);
  if (got == want) return;
  if (!got) {
    faults.push_back(name + " is missing");
  } else if (!want) {
    faults.push_back(name + " is there, the clean run leaves none");
  } else {
    faults.push_back(name + " differs " + first_difference(*got, *want));
  }
}

// ---- What a directory after a run cut short may hold -------------------------------------------

// The index keeps its length, and each record is as before or wholly as the clean run holds it:
// a hold is never torn, and no record the run does not hold changes. Returns how many records
// are held.
inline int index_records_as_before_or_held(const std::string& before, const std::string& held,
                                           const std::string& now, Faults& faults) {
  if (now.size() != before.size() || held.size() != before.size()) {
    faults.push_back("the index has " + std::to_string(now.size()) + " bytes, " +
                     std::to_string(before.size()) + " before the run");
    return 0;
  }
  int changed = 0;
  for (std::size_t at = 0; at < now.size(); at += kRecordWidth) {
    if (now.compare(at, kRecordWidth, before, at, kRecordWidth) == 0) continue;
    ++changed;
    if (now.compare(at, kRecordWidth, held, at, kRecordWidth) != 0) {
      faults.push_back("index record " + std::to_string(at / kRecordWidth + 1) +
                       " is neither as before nor as the clean run holds it");
    }
  }
  return changed;
}

// The checkpoint is the old one or the clean run's, nothing else: LAST.DUP is replaced whole.
inline void checkpoint_old_or_new(const Files& before, const Files& clean_after, const Files& now,
                                  Faults& faults) {
  const auto checkpoint = file_in(now, "LAST.DUP");
  if (checkpoint != file_in(before, "LAST.DUP") && checkpoint != file_in(clean_after, "LAST.DUP")) {
    faults.push_back("LAST.DUP holds \"" + visible(checkpoint.value_or("<missing>")) +
                     "\", neither the old checkpoint nor the new");
  }
}

// The history files together are one of the states a clean run passes through (states, in
// order): the history is replaced file by file from the journal, never half a file.
inline void history_as_a_clean_run_passes(const std::vector<Files>& states, const Files& now,
                                          Faults& faults) {
  const Files history = history_of(now);
  if (std::find(states.begin(), states.end(), history) == states.end()) {
    faults.push_back("the history is in a state no clean run passes through");
  }
}

// A reader finds the report absent, the old one, or the header and whole blocks, never a block
// cut short. Returns the blocks of a report that is neither absent nor the old one.
inline Blocks report_in_whole_blocks(const std::optional<std::string>& old_report,
                                     const std::optional<std::string>& report, Faults& faults) {
  if (!report || report == old_report) return {};
  auto blocks = report_blocks(*report);
  if (!blocks) {
    faults.push_back("a reader finds the report torn: \"" + visible(*report) + "\"");
    return {};
  }
  return std::move(*blocks);
}

// A report the run cut short moved into place holds the clean run's first blocks, in order: the
// blocks it completed, none torn, none the clean run does not tell.
inline void report_begins_the_clean_one(const Files& before, const Blocks& clean_blocks,
                                        const Files& now, Faults& faults) {
  const Blocks blocks =
      report_in_whole_blocks(file_in(before, "TWINEX.OUT"), file_in(now, "TWINEX.OUT"), faults);
  if (blocks.size() > clean_blocks.size()) {
    faults.push_back("the report holds " + std::to_string(blocks.size()) + " blocks, the clean " +
                     "run's " + std::to_string(clean_blocks.size()));
    return;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i] != clean_blocks[i]) {
      faults.push_back("block " + std::to_string(i + 1) + " of the report is " +
                       block_name(blocks[i]) + ", the clean run's " + block_name(clean_blocks[i]));
    }
  }
}

// Nothing new beside the host's files: every name there is one the host had before the run, one
// the clean run leaves, or one of may_stay (what a run cut short at that point may leave, such
// as its journal). Above all no draft, and no empty file under a name the host looks for.
inline void nothing_new_beside_the_hosts_files(const Files& before, const Files& clean_after,
                                               const Files& now,
                                               const std::set<std::string>& may_stay,
                                               Faults& faults) {
  for (const auto& [name, bytes] : now) {
    if (before.count(name) == 0 && clean_after.count(name) == 0 && may_stay.count(name) == 0) {
      faults.push_back("a new file " + name + " appeared");
    }
  }
}

// ---- What the run after it leaves ------------------------------------------------------------

// The run after ends where one clean run ends: every file as the clean run leaves it (the index,
// at index, record by record), but those aside, which the host or the run cut short may leave
// otherwise (its entry in ERROR.LOG; the report, when the host took blocks in between).
inline void ends_as_the_clean_run(const Files& clean_after, const Files& now,
                                  const std::string& index, const std::set<std::string>& aside,
                                  Faults& faults) {
  std::set<std::string> names;
  for (const Files* files : {&now, &clean_after}) {
    for (const auto& [name, bytes] : *files) names.insert(name);
  }
  for (const std::string& name : names) {
    if (aside.count(name) != 0) continue;
    if (name == index && now.count(name) != 0 && clean_after.count(name) != 0) {
      index_as_the_clean_run(now.at(name), clean_after.at(name), faults);
    } else {
      file_as_the_clean_run(now, clean_after, name, faults);
    }
  }
}

// Every block of the clean run is among those told: in a report the run cut short left, one the
// host took in between, or the one the run after leaves.
inline void every_clean_block_told(const Blocks& clean_blocks, const Blocks& told, Faults& faults) {
  for (const std::string& block : clean_blocks) {
    if (std::find(told.begin(), told.end(), block) == told.end()) {
      faults.push_back("the report block of " + block_name(block) + " is lost");
    }
  }
}

// No report tells a block the clean run does not: a duplicate found by no clean run.
inline void no_block_but_the_clean_ones(const Blocks& clean_blocks, const Blocks& blocks,
                                        Faults& faults) {
  for (const std::string& block : blocks) {
    if (std::find(clean_blocks.begin(), clean_blocks.end(), block) == clean_blocks.end()) {
      faults.push_back("a report holds " + block_name(block) + ", which the clean run does not");
    }
  }
}

// One report, or what the host was told across reports none of which it was given twice, tells
// each block once.
inline void no_block_told_twice(const Blocks& blocks, Faults& faults) {
  std::map<std::string, int> times;
  for (const std::string& block : blocks) ++times[block];
  for (const auto& [block, count] : times) {
    if (count > 1) {
      faults.push_back(block_name(block) + " is told " + std::to_string(count) + " times");
    }
  }
}

}  // namespace twinex::testing
