#include "prim/clock.hpp"

#include <cstdio>

namespace twinex {

Text SystemClock::date_text() {
  const std::tm t = local_time_now();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  return Text(buf);
}

Text SystemClock::time_text() {
  const std::tm t = local_time_now();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return Text(buf);
}

}  // namespace twinex
