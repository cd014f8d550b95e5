// The local time on Windows: the system's own clock and time zone (GetLocalTime), which is what
// the host and the rest of the machine show, whatever TZ the C runtime may have been given.
#include <windows.h>

#include <ctime>

#include "prim/clock.hpp"

namespace twinex {

std::tm local_time_now() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  std::tm parts{};
  parts.tm_year = now.wYear - 1900;
  parts.tm_mon = now.wMonth - 1;
  parts.tm_mday = now.wDay;
  parts.tm_hour = now.wHour;
  parts.tm_min = now.wMinute;
  parts.tm_sec = now.wSecond;
  parts.tm_wday = now.wDayOfWeek;
  return parts;
}

}  // namespace twinex
