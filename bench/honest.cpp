// The honest peer: the job done the straightforward way, with the same durability as twinex. The
// history files are read once per run and kept in memory, each searched for every record with
// memmem; the report stays open and each block is written to it whole; holds are written at
// once. At the end the index and the report are synced, then the history and the checkpoint go
// through the same journal, drafts, syncs and renames as twinex's. The index is read one record
// at a time.
//
// Usage: twinex_bench_honest [--plan FILE] MODE   (in the host's directory)
// With --plan it also writes, outside the timed runs, the floor's plan for this host (plan.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer_io.hpp"
#include "peer_job.hpp"
#include "plan.hpp"

namespace {

using namespace twinex::bench;

constexpr std::size_t kHistoryFileCount = 5;
constexpr std::size_t kHistoryLimit = 32000;
constexpr std::size_t kMaxHits = 20;
const std::string kReportName = "TWINEX.OUT";
const std::string kJournalName = "TWINEX.JNL";

std::string history_name(std::size_t i) {
  return "TWINEX.D" + std::to_string(i + 1);
}

// The five files as the run leaves them; [0] is TWINEX.D1.
struct History {
  std::array<std::optional<std::string>, kHistoryFileCount> files;
  bool loaded = false;
  bool appended = false;
  bool rotated = false;

  void load() {
    for (std::size_t i = kHistoryFileCount; i-- > 0;) {
      if (file_exists(history_name(i))) files[i] = read_whole(history_name(i));
    }
    loaded = true;
  }

  // The entries of the key's earlier lines; own is set when one is msg_text's own line.
  std::vector<std::string> search(const std::string& key, const std::string& msg_text,
                                  bool& own) const {
    std::vector<std::string> hits;
    for (std::size_t i = kHistoryFileCount; i-- > 0;) {
      if (!files[i]) continue;
      const std::string& x = *files[i];
      const char* from = x.data();
      const char* const end = x.data() + x.size();
      while (const void* found =
                 ::memmem(from, static_cast<std::size_t>(end - from), key.data(), key.size())) {
        const auto p = static_cast<std::size_t>(static_cast<const char*>(found) - x.data());
        from = static_cast<const char*>(found) + 1;
        if (!starts_key_line(x, p)) continue;
        std::string entry = entry_at(x, p);
        if (entry == msg_text) {
          own = true;
        } else if (hits.size() < kMaxHits) {
          hits.push_back(std::move(entry));
        }
      }
    }
    return hits;
  }

  void record(const std::string& line) {
    std::optional<std::string>& newest = files[kHistoryFileCount - 1];
    if (!newest) newest.emplace();
    *newest += line;
    appended = true;
    if (newest->size() <= kHistoryLimit) return;
    for (std::size_t i = 0; i + 1 < kHistoryFileCount; ++i) files[i] = std::move(files[i + 1]);
    files[kHistoryFileCount - 1].reset();
    rotated = true;
  }

  bool changed() const { return appended || rotated; }
  std::vector<Plan::File> changed_files() const {
    std::vector<Plan::File> out;
    for (std::size_t i = 0; i < kHistoryFileCount; ++i) {
      if (!rotated && (i != kHistoryFileCount - 1 || !appended)) continue;
      out.push_back(Plan::File{history_name(i), files[i].has_value(), files[i].value_or("")});
    }
    return out;
  }
};

// The hash of the journal's hold entries: FNV-1a's step over the bytes eight at a time as
// little-endian words, the last one filled out with zeros, then their count.
std::uint64_t word_hash(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  auto word_at = [&](std::size_t from, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = n; i-- > 0;)
      word = word << 8 | static_cast<unsigned char>(bytes[from + i]);
    return word;
  };
  std::size_t at = 0;
  for (; bytes.size() - at >= 8; at += 8) hash = (hash ^ word_at(at, 8)) * 0x100000001b3ULL;
  hash = (hash ^ word_at(at, bytes.size() - at)) * 0x100000001b3ULL;
  return (hash ^ bytes.size()) * 0x100000001b3ULL;
}

std::string hex(std::uint64_t value, int width) {
  std::string text(static_cast<std::size_t>(width), '0');
  for (int i = width; i-- > 0; value >>= 4) {
    text[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
  }
  return text;
}

std::string zero_padded(long value, std::size_t width) {
  const std::string text = std::to_string(value);
  return std::string(width - std::min(width, text.size()), '0') + text;
}

// The bytes a hold changes (status bytes A and B, the marker) as one number of three bytes.
std::uint64_t changed_bytes(const std::string& record) {
  return std::uint64_t{static_cast<unsigned char>(record[3])} << 16 |
         std::uint64_t{static_cast<unsigned char>(record[4])} << 8 |
         static_cast<unsigned char>(record[142]);
}

// The journal's entry for one hold: the record's number and message number, the hash of its key
// and of bytes 5 to 141, the changed bytes before and after the hold.
std::string hold_entry(long record_number, const std::string& before, const std::string& after) {
  const std::uint64_t hash =
      word_hash(std::string_view(before).substr(5, 137), word_hash(key_of(before)));
  return zero_padded(record_number, 10) + " " + zero_padded(number_of(before), 5) + " " +
         hex(hash, 16) + " " + hex(changed_bytes(before), 6) + " " + hex(changed_bytes(after), 6) +
         "\r\n";
}

std::string encode_journal(const std::string& checkpoint, const std::vector<Plan::File>& files,
                           const std::string& holds) {
  std::string out = "TWINEX JOURNAL\r\nLAST.DUP " + std::to_string(checkpoint.size()) + "\r\n";
  out += checkpoint;
  for (const Plan::File& f : files) {
    out += f.name + (f.present ? " " + std::to_string(f.bytes.size()) : std::string(" -")) +
           "\r\n" + f.bytes;
  }
  if (!holds.empty()) out += "HOLDS " + std::to_string(holds.size()) + "\r\n" + holds;
  return out + "END\r\n";
}

// The history and the checkpoint committed through the journal, as twinex does it. The journal
// also carries the holds' entries (written into the plan for the floor; this peer's holds were
// written at once) and is written whenever the run held, reported or changed the history.
void commit(const History& history, const std::string& checkpoint, const std::string& holds,
            bool reported, Plan& plan) {
  const std::string checkpoint_file = checkpoint + "\r\n";
  plan.checkpoint = checkpoint_file;
  plan.has_journal = history.changed() || !holds.empty() || reported;
  if (!plan.has_journal) {
    replace_through_draft("LAST.$$$", "LAST.DUP", checkpoint_file);
    return;
  }
  if (history.changed()) plan.files = history.changed_files();
  plan.journal = encode_journal(checkpoint, plan.files, holds);
  replace_through_draft("TWINEX.JN$", kJournalName, plan.journal);
  // The replacements can be done again from the journal: one directory sync after the last.
  for (const Plan::File& f : plan.files) {
    if (f.present) {
      replace_through_draft("TWINEX.$$H", f.name, f.bytes, false);
    } else if (::unlink(f.name.c_str()) != 0) {
      fail_call("unlink " + f.name);
    }
  }
  replace_through_draft("LAST.$$$", "LAST.DUP", checkpoint_file);
  if (::unlink(kJournalName.c_str()) != 0) fail_call("unlink " + kJournalName);
}

class Report {
 public:
  ~Report() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write_block(const std::string& block) {
    if (fd_ < 0) fd_ = ::open(kReportName.c_str(), O_WRONLY | O_APPEND);
    if (fd_ < 0) fail_call("open " + kReportName);
    write_all(fd_, block, kReportName);
  }
  void sync_and_close() {
    if (fd_ < 0) return;
    sync_fd(fd_, kReportName);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Plan honest_run(const std::string& mode) {
  Plan plan;
  const Setup setup = read_setup(mode);
  plan.index_name = setup.index_name;
  plan.header = report_header(setup.sign);
  replace_through_draft("TWINEX.$$$", kReportName, plan.header);

  long records = 0;
  const int index = open_index(setup, records);
  History history;
  Report report;
  Walk walk(setup);
  bool held = false;
  std::string holds;
  std::string record;
  for (long r = records; r >= 2; --r) {
    read_record(index, r, record);
    if (plan.walk_first == 0) plan.walk_first = r;
    plan.walk_last = r;
    const Visit visit = walk.visit(record);
    if (visit == Visit::kStop) break;
    if (visit == Visit::kPass) continue;
    if (!history.loaded) history.load();
    const std::string msg_text = std::to_string(number_of(record));
    const std::string key = key_of(record);
    bool own = false;
    const std::vector<std::string> hits = history.search(key, msg_text, own);
    if (!own) history.record(history_line(msg_text, key));
    if (hits.empty()) continue;

    Plan::Block block;
    block.record = r;
    if (setup.mode != HoldMode::kNone) {
      const std::string before = record;
      block.hold = hold(setup, index, r, record) ? 2 : 1;
      held = held || block.hold == 2;
      if (block.hold == 2) holds += hold_entry(r, before, record);
      block.status_a = static_cast<unsigned char>(record[3]);
      block.status_b = static_cast<unsigned char>(record[4]);
      block.marker = static_cast<unsigned char>(record[142]);
    }
    block.bytes = report_block(msg_text, hits, key, date_and_time());
    block.time_at = time_at_in_block(block.bytes);
    report.write_block(block.bytes);
    plan.blocks.push_back(std::move(block));
  }
  if (held && ::fdatasync(index) != 0) fail_call("fdatasync " + setup.index_name);
  report.sync_and_close();
  ::close(index);

  commit(history, checkpoint_line(walk.new_checkpoint), holds, !plan.blocks.empty(), plan);
  struct stat report_info {};
  if (::stat(kReportName.c_str(), &report_info) != 0) fail_call("stat " + kReportName);
  plan.empty_report = report_info.st_size < 60;
  if (plan.empty_report && ::unlink(kReportName.c_str()) != 0) fail_call("unlink " + kReportName);
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string plan_file;
    int next = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--plan") {
      plan_file = argv[2];
      next = 3;
    }
    const Plan plan = honest_run(next < argc ? argv[next] : "");
    if (!plan_file.empty()) write_new(plan_file, encode_plan(plan));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinex_bench_honest: %s\n", e.what());
    return 1;
  }
}
