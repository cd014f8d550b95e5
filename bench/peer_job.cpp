/*
 * Turns raw index records into decisions, keys and report text. read_setup supplies the settings,
 * and open_index the descriptor that read_record and hold use. Walk::visit filters records and
 * keeps the next checkpoint; key_of builds the text whose occurrences in the history
 * starts_key_line and entry_at interpret. hold writes changed records back in place, while the
 * report and checkpoint functions only return bytes.
 */
#include "peer_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "peer_io.hpp"

namespace twinex::bench {

namespace {
const std::string kHeadLead = " dupe(s) found by Twinex on ";

// The length byte is capped at the field's width, so a large one cannot pull in the next field: at
// 9 with width 6, a length of 200 yields bytes 10 to 15.
std::string counted(const std::string& record, std::size_t length_at, std::size_t width) {
  const auto length = static_cast<unsigned char>(record[length_at]);
  return record.substr(length_at + 1, std::min<std::size_t>(length, width));
}

std::string safe_line(std::string line) {
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\x1a' || c == '\0') c = '?';
  }
  return line + "\r\n";
}

}  // namespace

Setup read_setup(const std::string& mode_argument) {
  Setup setup;
  const std::string parms = read_whole("PARMS.ZQ");
  for (std::size_t at = 0; at < parms.size();) {
    std::size_t end = parms.find("\r\n", at);
    if (end == std::string::npos) end = parms.size();
    const std::string line = parms.substr(at, end - at);
    // Without '=', npos + 1 wraps to 0 and the whole line becomes the value.
    const std::string value = line.substr(std::min(line.find('=') + 1, line.size()));
    if (line.rfind("ZQ_SIGN", 0) == 0) setup.sign = value;
    if (line.rfind("MSG_FILE", 0) == 0) setup.index_name = value;
    at = end + 2;
  }
  if (file_exists("LAST.DUP")) setup.last_checked = std::atof(read_whole("LAST.DUP").c_str());
  setup.mode = mode_argument.find("/V") != std::string::npos   ? HoldMode::kStatusB
               : mode_argument.find("/H") != std::string::npos ? HoldMode::kStatusA
                                                               : HoldMode::kNone;
  return setup;
}

std::string report_header(const std::string& sign) {
  return "SP " + sign + " < " + sign + "\r\nTwinex Files found report >\r\n\r\n";
}

int open_index(const Setup& setup, long& records) {
  const int index = ::open(setup.index_name.c_str(), O_RDWR);
  if (index < 0) fail_call("open " + setup.index_name);
  struct stat info {};
  if (::fstat(index, &info) != 0) fail_call("fstat " + setup.index_name);
  records = static_cast<long>(info.st_size) / kRecordBytes;
  return index;
}

void read_record(int index, long record_number, std::string& record) {
  record.resize(static_cast<std::size_t>(kRecordBytes));
  // Record numbers start at 1, so record 3 lies at byte 544.
  const off_t at = static_cast<off_t>(record_number - 1) * kRecordBytes;
  if (::pread(index, record.data(), record.size(), at) != kRecordBytes) fail_call("pread");
}

long number_of(const std::string& record) {
  return static_cast<unsigned char>(record[0]) + 256L * static_cast<unsigned char>(record[1]);
}

Visit Walk::visit(const std::string& record) {
  const auto a = static_cast<unsigned char>(record[3]);
  // A kStatusA hold raises byte 3 by one, so 33 becomes 34; marker 199 sets that 34 apart and
  // keeps the held record in the walk.
  if (a > 33 && !(a == 34 && static_cast<unsigned char>(record[142]) == 199)) return Visit::kPass;
  const auto number = static_cast<double>(number_of(record));
  if (!first_seen) {
    // Taken before the stop test, so a walk that ends at this record still has its number.
    new_checkpoint = number;
    first_seen = true;
  }
  if (!(number > setup.last_checked)) return Visit::kStop;
  // Operator to operator, or a type the run never checks (a space, without NOTYPE.DUP).
  if (counted(record, 60, 6) == setup.sign && counted(record, 9, 6) == setup.sign) {
    return Visit::kPass;
  }
  return record[2] == ' ' ? Visit::kPass : Visit::kExamine;
}

std::string key_of(const std::string& record) {
  return counted(record, 9, 6) + " < " + counted(record, 60, 6) + " = " + counted(record, 143, 128);
}

bool starts_key_line(const std::string& history, std::size_t p) {
  return p == 5 || (p >= 7 && history[p - 7] == '\r' && history[p - 6] == '\n');
}

std::string entry_at(const std::string& history, std::size_t p) {
  std::string entry = history.substr(p - 5, 5);
  entry.erase(0, std::min(entry.find_first_not_of(' '), entry.size()));
  return entry;
}

std::string history_line(const std::string& msg_text, const std::string& key) {
  const std::string padded = "    " + msg_text;
  // Keeping the last five characters right-aligns the number: 42 gets three spaces. msg_text must
  // not be empty, or the subtraction wraps and substr throws.
  return padded.substr(padded.size() - 5) + key + "\r\n";
}

bool apply_hold(HoldMode mode, std::string& record) {
  // Without this test a second kStatusA hold would raise byte 3 again. kNone would take the else
  // branch below, so hold turns it away first.
  if (static_cast<unsigned char>(record[142]) == 199) return false;
  if (mode == HoldMode::kStatusA) {
    record[3] = static_cast<char>(record[3] + 1);
    record[4] = 0;
  } else {
    record[4] = 1;
  }
  record[142] = static_cast<char>(199);
  return true;
}

bool hold(const Setup& setup, int index, long record_number, std::string& record) {
  if (setup.mode == HoldMode::kNone) return false;
  // Overwrites the caller's buffer, so that the file's present bytes are what gets changed and
  // written back.
  read_record(index, record_number, record);
  if (!apply_hold(setup.mode, record)) return false;
  pwrite_all(index, record, static_cast<long long>(record_number - 1) * kRecordBytes, "index");
  return true;
}

std::string report_block(const std::string& msg_text, const std::vector<std::string>& hits,
                         const std::string& key, const std::string& when) {
  std::string block = "\r\n";
  block += safe_line("Msg. #" + msg_text + " Possible " + std::to_string(hits.size()) + kHeadLead +
                     when + " with");
  for (const std::string& hit : hits) {
    std::string line = "Msg. #";
    line.append(hit).append(" ").append(key);
    block += safe_line(std::move(line));
  }
  return block + "\r\n";
}

std::size_t time_at_in_block(const std::string& block) {
  // For message 42 with one hit the lead starts at 21 and is 28 long, giving 49. safe_line
  // replaces bytes one for one, so the offset holds.
  return block.find(kHeadLead) + kHeadLead.size();
}

std::string checkpoint_line(double checkpoint) {
  // The cast drops the decimals to_string prints for a double: 1234.0 becomes a space and 1234.
  return " " + std::to_string(static_cast<long>(checkpoint));
}

}  // namespace twinex::bench
