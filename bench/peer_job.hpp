// The pieces of the job that the benchmark's own implementations share, written as plainly as
// the formats read: the run's setup from PARMS.ZQ and LAST.DUP, the fields of an index record,
// the key, the history line, the hold and the report block. They serve the benchmark's hosts,
// which have no list files: nothing is excluded by NOTYPE.DUP or exempted by a list.
#pragma once

#include <string>
#include <vector>

namespace twinex::bench {

inline constexpr long kRecordBytes = 272;

enum class HoldMode { kNone, kStatusA, kStatusB };

struct Setup {
  std::string sign;
  std::string index_name;
  double last_checked = 2;
  HoldMode mode = HoldMode::kNone;
};
Setup read_setup(const std::string& mode_argument);

std::string report_header(const std::string& sign);

// Opens the index for reading and writing; records is set to its count of whole records.
int open_index(const Setup& setup, long& records);
void read_record(int index, long record_number, std::string& record);
long number_of(const std::string& record);
std::string key_of(const std::string& record);

// The walk from the newest record back to the checkpoint, one record at a time.
enum class Visit { kPass, kStop, kExamine };
struct Walk {
  explicit Walk(const Setup& s) : setup(s), new_checkpoint(s.last_checked) {}
  // What becomes of the record: passed over, the end of the walk, or examined.
  Visit visit(const std::string& record);

  const Setup& setup;
  double new_checkpoint;
  bool first_seen = false;
};

// Whether an occurrence of a key at p starts a key line, right after the 5-byte number field:
// at byte 6 of the file or 5 bytes after a CR LF. Only such an occurrence counts.
bool starts_key_line(const std::string& history, std::size_t p);
// The entry in front of an occurrence of a key at p (p >= 5): its 5 bytes, leading spaces off.
std::string entry_at(const std::string& history, std::size_t p);
std::string history_line(const std::string& msg_text, const std::string& key);

// What a hold does to the record as read: false when it is held already and stays as it is.
bool apply_hold(HoldMode mode, std::string& record);
// Reads the record again, applies the hold and writes it back; true when it was written.
bool hold(const Setup& setup, int index, long record_number, std::string& record);

// The block for a duplicate, each line made safe for the report.
std::string report_block(const std::string& msg_text, const std::vector<std::string>& hits,
                         const std::string& key, const std::string& when);
// Where the date and time stand in a block report_block made.
std::size_t time_at_in_block(const std::string& block);
std::string checkpoint_line(double checkpoint);

}  // namespace twinex::bench
