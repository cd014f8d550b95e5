/*
 * Renders the local time into two cached texts, which either getter refreshes through one shared
 * check of the second.
 */
#include "prim/clock.hpp"

#include <cstdio>

namespace twinex {

void SystemClock::look() {
  const std::time_t now = std::time(nullptr);
  if (now == shown_) return;
  const std::tm t = local_time_now();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  date_ = Text(buf);
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  time_ = Text(buf);
  // Set last, so if building a text throws, the next call builds both again.
  shown_ = now;
}

Text SystemClock::date_text() {
  look();
  return date_;
}

Text SystemClock::time_text() {
  look();
  return time_;
}

}  // namespace twinex
