/*
 * Implements the hand-driven clock. Both times live under one mutex, and sleepers block on a
 * condition variable until advance() moves monotonic time past their deadline or their context is
 * cancelled. Timers sit in a TimerQueue that advance() drains in deadline order, and each change
 * to time or to the sleeper count notifies the condition variable so the bounded test waits
 * re-check.
 */
#include "fakes/fake_clock.h"

namespace zarvo::testing {

FakeClock::FakeClock()
    : mono_(MonoTime(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1'700'000'000))) {}

WallTime FakeClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::monotonicNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

SleepResult FakeClock::sleepUntil(const Context& ctx, MonoTime deadline) {
  bool cancelled = false;
  // The hook sets cancelled under mu_, the same lock the wait predicate reads it under, so a
  // cancel arriving during the wait is seen.
  auto reg = ctx.onCancel([&] {
    std::lock_guard lock(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // A deadline already passed is logged as a zero or negative duration and returns Elapsed at
  // once.
  history_.push_back(deadline - mono_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return cancelled || mono_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  // Cancellation wins: a deadline reached in the same wake as a cancel still reports Cancelled.
  return mono_ >= deadline && !cancelled ? SleepResult::Elapsed : SleepResult::Cancelled;
}

std::unique_ptr<Timer> FakeClock::createTimer(std::function<void()> onFire) {
  return std::make_unique<QueueTimer>(timers_, std::move(onFire));
}

void FakeClock::advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lock(mu_);
    target = mono_ + d;
  }
  // Step from deadline to deadline so each timer sees the time it was due at.
  for (;;) {
    auto next = timers_.nextDeadline();
    if (!next || *next > target) break;
    {
      std::lock_guard lock(mu_);
      // Wall time moves by exactly the monotonic step, so a setWall offset is kept; an overdue
      // timer never moves time backwards.
      if (*next > mono_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(*next - mono_);
        mono_ = *next;
      }
      cv_.notify_all();
    }
    // Fired outside mu_, so a timer callback can call wallNow or createTimer without deadlocking
    // on the clock's lock.
    timers_.fireDue(*next);
  }
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(target - mono_);
  mono_ = target;
  cv_.notify_all();
}

void FakeClock::setWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::waitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });  // real-time: bounded test wait
}

bool FakeClock::waitForSleepCalls(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return history_.size() >= n && sleepers_ > 0; });  // real-time: bounded test wait
}

std::vector<Duration> FakeClock::sleepHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

}  // namespace zarvo::testing
