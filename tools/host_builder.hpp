// Builds a host directory (PARMS.ZQ, the message index, optional extra files) from a readable
// description, one item a line; description_format() gives the items. Serves the sample
// directory, twinex-mkhost, the tests and the benchmarks alike.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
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

// A description line that cannot be read: its number (from 1) and what is wrong with it in
// words, e.g. "message number 'x12' is not a number from 0 to 65535". what() is
// "line N: " and the problem.
class DescriptionError : public std::invalid_argument {
 public:
  DescriptionError(int line, const std::string& problem);
  int line() const { return line_; }
  const std::string& problem() const { return problem_; }

 private:
  int line_;
  std::string problem_;
};

// The description's items, as twinex-mkhost --help shows them.
std::string_view description_format();
// Throws DescriptionError for the first line it cannot read.
HostDescription parse_host(std::string_view description);
IndexRecord make_record(const Message& message);
std::string index_bytes(const HostDescription& host);
std::string parameter_file(const HostDescription& host);
// Writes every file of the host into dir (created when missing); existing files are replaced and
// any others left as they are.
void write_host(const std::filesystem::path& dir, const HostDescription& host);

// The entries of dir that a host or a run over it would use, in any letter case: PARMS.ZQ, the
// index, LAST.DUP, the list files, the history, report, journal, error log and drafts, and the
// files the description names. Sorted; empty when dir is missing.
std::vector<std::filesystem::path> host_files_in(const std::filesystem::path& dir,
                                                 const HostDescription& host);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace twinex::fixture
