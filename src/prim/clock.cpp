#include "prim/clock.hpp"

#include <cstdio>
#include <ctime>

namespace twinex {

namespace {
std::tm now_local() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts;
}
}  // namespace

Text SystemClock::date_text() {
  const std::tm t = now_local();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  return Text(buf);
}

Text SystemClock::time_text() {
  const std::tm t = now_local();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return Text(buf);
}

}  // namespace twinex
