// Builds a host directory (PARMS.ZQ, the message index, optional extra files) from a readable
// description. Serves the sample directory, the tests and the benchmarks alike.
//
// Description lines (blank lines and lines starting with # are ignored):
//   sign N0CALL            ZQ_SIGN of PARMS.ZQ (default N0CALL)
//   index MAIL.DAT         MSG_FILE of PARMS.ZQ and the index file's name (default MAIL.DAT)
//   msgdir MAIL            MSG_DIR of PARMS.ZQ (default MAIL)
//   parms TEXT             a further PARMS.ZQ line, written after the three keys
//   file NAME TEXT         a line (ended by CR LF) added to file NAME; "file NAME" adds an empty
//   one checkpoint TEXT        LAST.DUP holding TEXT as its line msg NUMBER TYPE TO FROM [a=N]
//   [b=N] [hold=N] [tolen=N] [fromlen=N] [subjlen=N] : SUBJECT
//                          one index record, in file order after the zero record 1; TO or FROM
//                          "-" is empty; a, b, hold are status byte A, B and byte 142
//   partial N              N zero bytes after the last whole record
// In TO, FROM, SUBJECT and TEXT, \xHH stands for any byte and \\ for a backslash.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index_record.hpp"

namespace twinex::fixture {

struct Message {
  long number = 0;
  unsigned char type = 'B';
  int status_a = 0;
  int status_b = 0;
  int hold = 0;
  std::string to;
  std::string from;
  std::string subject;
  std::optional<int> to_length;
  std::optional<int> from_length;
  std::optional<int> subject_length;
};

struct HostDescription {
  std::string sign = "N0CALL";
  std::string index = "MAIL.DAT";
  std::string message_directory = "MAIL";
  std::vector<std::string> extra_parameters;
  std::vector<std::pair<std::string, std::string>> files;  // name, whole content
  std::optional<std::string> checkpoint;
  std::vector<Message> messages;
  long partial_bytes = 0;

  void add_file_line(const std::string& name, const std::string& line);
};

// Throws std::invalid_argument naming the line for a line it cannot read.
HostDescription parse_host(std::string_view description);
IndexRecord make_record(const Message& message);
std::string index_bytes(const HostDescription& host);
std::string parameter_file(const HostDescription& host);
// Writes every file of the host into dir (created when missing); existing files are replaced.
void write_host(const std::filesystem::path& dir, const HostDescription& host);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace twinex::fixture
