// The system clock as the run shows it: mm-dd-yyyy and hh:mm:ss (24-hour), local time.
#pragma once

#include <ctime>

#include "prim/text.hpp"

namespace twinex {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Text date_text() = 0;
  virtual Text time_text() = 0;
};

// The local date and time now, as the platform's clock gives it (clock_posix.cpp, clock_win.cpp):
// the fields of std::tm, the year from 1900 and the month from 0.
std::tm local_time_now();

// The local time is worked out once a second: a run that reports many duplicates asks for it
// for every block, and each answer still shows the second it was asked in.
class SystemClock final : public Clock {
 public:
  Text date_text() override;
  Text time_text() override;

 private:
  void look();

  std::time_t shown_ = -1;
  Text date_;
  Text time_;
};

// A clock that always shows the same moment, for reproducible output.
class FixedClock final : public Clock {
 public:
  FixedClock(Text date, Text time) : date_(std::move(date)), time_(std::move(time)) {}
  Text date_text() override { return date_; }
  Text time_text() override { return time_; }

 private:
  Text date_;
  Text time_;
};

}  // namespace twinex
