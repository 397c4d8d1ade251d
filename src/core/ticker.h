// A fixed-rate ticker on the injected clock: ticks fall at origin + k * period. A tick that falls
// while the caller is busy is kept (one at most) and taken at once by the next wait; the ticks
// missed beyond it are dropped, so a slow pass never causes a burst.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/clock.h"
#include "core/context.h"

namespace zarvo {

// Thread-safety: one task.
class FixedRateTicker {
 public:
  // period must be positive; the first tick falls one period after construction.
  FixedRateTicker(Clock& clock, Duration period) : clock_(clock), period_(period), origin_(clock.monotonicNow()) {}

  // Blocks until the next tick (at once when one fell while the caller was busy). False when
  // ctx ended first.
  bool wait(const Context& ctx) {
    std::int64_t due = (clock_.monotonicNow() - origin_) / period_;
    if (due < next_) {
      if (clock_.sleepUntil(ctx, origin_ + next_ * period_) == SleepResult::Cancelled) return false;
      due = std::max(next_, static_cast<std::int64_t>((clock_.monotonicNow() - origin_) / period_));
    } else if (ctx.cancelled()) {
      return false;
    }
    next_ = due + 1;
    return true;
  }

 private:
  Clock& clock_;
  Duration period_;
  MonoTime origin_;
  std::int64_t next_ = 1;
  bool pending_ = false;
};

}  // namespace zarvo
