// A failing primitive raises its error number; the trap in force decides what happens next.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace twinex {

// Error numbers raised by the primitives. Their message texts live with the run trap.
namespace err {
inline constexpr int kIllegalCall = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kFieldOverflow = 50;
inline constexpr int kBadFileNumber = 52;
inline constexpr int kFileNotFound = 53;
inline constexpr int kBadFileMode = 54;
inline constexpr int kFileAlreadyOpen = 55;
inline constexpr int kDeviceIo = 57;
inline constexpr int kFileExists = 58;
inline constexpr int kBadRecordLength = 59;
inline constexpr int kDiskFull = 61;
inline constexpr int kPastEnd = 62;
inline constexpr int kBadRecordNumber = 63;
inline constexpr int kBadFileName = 64;
inline constexpr int kTooManyFiles = 67;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kAccessError = 75;
inline constexpr int kPathNotFound = 76;
}  // namespace err

class RunError : public std::runtime_error {
 public:
  explicit RunError(int number, std::string detail = {})
      : std::runtime_error("error " + std::to_string(number)),
        number_(number),
        detail_(std::move(detail)) {}
  int number() const noexcept { return number_; }
  // What failed, for the operator: the operation, the real path and what the system (or, for a
  // refusal of the program's own, the program) said of it (see failure_detail).
  const std::string& detail() const noexcept { return detail_; }

 private:
  int number_;
  std::string detail_;
};

// A failure is the run's exception: the paths to it are taken as unlikely, and kept out of the
// way of the calls made for every record.
[[noreturn]] [[gnu::cold]] inline void raise_error(int number, std::string detail = {}) {
  throw RunError(number, std::move(detail));
}

// The detail of a failure: the operation ("open", "read", "write", "sync", "rename", "remove",
// "replace", "lock", "close", "find" for a name looked up), the real path it worked on, and the
// words said of it: "read /srv/bbs/mail.dat: Input/output error".
inline std::string failure_detail(std::string_view operation, std::string_view path,
                                  std::string_view words) {
  std::string detail(operation);
  if (!path.empty()) detail.append(" ").append(path);
  return detail.append(": ").append(words);
}

// A refusal of the program's own, detailed as a failed call is.
[[noreturn]] [[gnu::cold]] inline void refuse(int number, std::string_view operation,
                                              std::string_view path, std::string_view words) {
  raise_error(number, failure_detail(operation, path, words));
}

}  // namespace twinex
