/*
 * Gives the local time zone's offset from UTC at a moment, as localtime_r reports it, daylight
 * saving included.
 */
#include "platform/local_time.h"

#include <ctime>

namespace zarvo::platform {

std::chrono::seconds utcOffsetAt(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // A failed conversion yields a zero offset, as if local time were UTC.
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace zarvo::platform
