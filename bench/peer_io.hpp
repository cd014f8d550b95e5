// The plain POSIX file handling the benchmark's own implementations of the job share: whole
// files read and written, appends, and the durable replacement of a file through a draft.
// Every failure throws std::runtime_error naming the call and the file.
#pragma once

#include <string>
#include <string_view>

namespace twinex::bench {

[[noreturn]] void fail_call(const std::string& what);

bool file_exists(const std::string& name);
std::string read_whole(const std::string& name);
void write_all(int fd, std::string_view bytes, const std::string& name);
void pwrite_all(int fd, std::string_view bytes, long long at, const std::string& name);
void write_new(const std::string& name, std::string_view bytes);
// Appends bytes to the file (created when missing) and returns its length afterwards.
long append_to(const std::string& name, std::string_view bytes);
void sync_fd(int fd, const std::string& name);
void sync_directory();
// Writes bytes to draft, syncs it, renames it over target and (unless told not to) syncs the
// directory.
void replace_through_draft(const std::string& draft, const std::string& target,
                           std::string_view bytes, bool sync_after = true);

// The date and time as the report's block heads show them: mm-dd-yyyy at hh:mm:ss.
std::string date_and_time();

}  // namespace twinex::bench
