// A failing primitive raises its error number; the trap in force decides what happens next.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace twinex {

// The error numbers the program raises, each name and number once. Their message texts live
// with the run trap; err::kRaised lists every one of them, so that a check over all the numbers
// the program raises is made from this table and a number added here cannot escape it.
#define TWINEX_RAISED_ERRORS(X) \
  X(kIllegalCall, 5)            \
  X(kOverflow, 6)               \
  X(kOutOfMemory, 7)            \
  X(kFieldOverflow, 50)         \
  X(kBadFileNumber, 52)         \
  X(kFileNotFound, 53)          \
  X(kBadFileMode, 54)           \
  X(kFileAlreadyOpen, 55)       \
  X(kDeviceIo, 57)              \
  X(kFileExists, 58)            \
  X(kBadRecordLength, 59)       \
  X(kDiskFull, 61)              \
  X(kPastEnd, 62)               \
  X(kBadRecordNumber, 63)       \
  X(kBadFileName, 64)           \
  X(kTooManyFiles, 67)          \
  X(kPermissionDenied, 70)      \
  X(kAccessError, 75)           \
  X(kPathNotFound, 76)

namespace err {
#define TWINEX_ERROR_NUMBER(name, number) inline constexpr int name = number;
TWINEX_RAISED_ERRORS(TWINEX_ERROR_NUMBER)
#undef TWINEX_ERROR_NUMBER
#define TWINEX_ERROR_ENTRY(name, number) name,
inline constexpr std::array kRaised = {TWINEX_RAISED_ERRORS(TWINEX_ERROR_ENTRY)};
#undef TWINEX_ERROR_ENTRY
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
