// The local time on POSIX: the C library's view of the time zone (TZ, /etc/localtime).
#include <ctime>

#include "prim/clock.hpp"

namespace twinex {

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts;
}

}  // namespace twinex
