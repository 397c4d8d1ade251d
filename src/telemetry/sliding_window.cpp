/*
 * Per-minute counts live in a 60-slot ring indexed by the Unix minute modulo 60. Each slot also
 * records which minute it holds, so a write clears a slot left from an older minute, and a sum
 * skips slots older than the last hour.
 */
#include "telemetry/sliding_window.h"

#include <mutex>

namespace zarvo::telemetry {

namespace {

std::int64_t unixMinute(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 60;
}

// The double modulo keeps negative minutes in 0..59: minute -1 gives ((-1 % 60) + 60) % 60 = 59.
std::size_t slotOf(std::int64_t minute) { return static_cast<std::size_t>(((minute % 60) + 60) % 60); }

}  // namespace

void SlidingWindow::add(std::int64_t n) { addAt(clock_.wallNow(), n); }
std::int64_t SlidingWindow::sum() const { return sumAt(clock_.wallNow()); }

void SlidingWindow::addAt(WallTime now, std::int64_t n) {
  const std::int64_t minute = unixMinute(now);
  const std::size_t slot = slotOf(minute);
  std::lock_guard lock(mu_);
  if (minutes_[slot] != minute) {
    counts_[slot] = 0;
    minutes_[slot] = minute;
  }
  counts_[slot] += n;
}

std::int64_t SlidingWindow::sumAt(WallTime now) const {
  const std::int64_t oldest = unixMinute(now) - 59;
  std::int64_t total = 0;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (minutes_[i] >= oldest) total += counts_[i];
  }
  return total;
}

}  // namespace zarvo::telemetry
