#include "platform/local_time.h"

#include <ctime>

namespace zarvo::platform {

std::chrono::seconds utcOffsetAt(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_s(&local, &secs) != 0) return std::chrono::seconds(0);
  // The local calendar time read back as if it were UTC, minus the instant, is the offset.
  const std::time_t asUtc = _mkgmtime(&local);
  if (asUtc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(asUtc - secs);
}

}  // namespace zarvo::platform
