// Exponential back-off without jitter: initial, doubled after each failure, capped.
#pragma once

#include "core/clock.h"

namespace zarvo {

// Thread-safety: one task.
class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max), current_(initial) {}
  // The delay to wait now.
  Duration nextDelay() const { return current_; }
  // Doubles the delay for the next failure, up to the cap.
  void onFailure() { current_ = current_ >= max_ / 2 ? max_ : current_ * 2; }
  void reset() { current_ = initial_; }

 private:
  Duration initial_;
  Duration max_;
  Duration current_;
};

}  // namespace zarvo
