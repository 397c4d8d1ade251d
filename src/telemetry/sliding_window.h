// An event counter over the last hour, in 60 one-minute buckets on the injected clock's wall
// time. The sent-events and failed-events windows are the two instances: the batch upload adds
// to them, the heartbeat's extended metrics read them.
#pragma once

#include <array>
#include <cstdint>

#include "core/clock.h"
#include "core/mutex.h"

namespace zarvo::telemetry {

// Thread-safety: any thread; the buckets are guarded by mu_.
class SlidingWindow {
 public:
  explicit SlidingWindow(Clock& clock) : clock_(clock) {}

  // Adds n to the current minute's bucket, first clearing a bucket last written an hour or more
  // ago.
  void add(std::int64_t n);
  // The counts of the current minute and the 59 before it.
  std::int64_t sum() const;

  // The same at a given time, for callers that already hold it.
  void addAt(WallTime now, std::int64_t n);
  std::int64_t sumAt(WallTime now) const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  std::array<std::int64_t, 60> counts_ GUARDED_BY(mu_){};
  std::array<std::int64_t, 60> minutes_ GUARDED_BY(mu_){};  // the Unix minute each bucket holds
};

}  // namespace zarvo::telemetry
