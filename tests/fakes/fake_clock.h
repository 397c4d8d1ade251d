// A clock that tests advance by hand. Sleepers and timers wake when advance() passes their
// deadline; monotonic time never goes back, wall time may be set anywhere.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/timer_queue.h"

namespace zarvo::testing {

// Thread-safety: any thread.
class FakeClock final : public Clock {
 public:
  FakeClock();
  WallTime wallNow() const override;
  MonoTime monotonicNow() const override;
  SleepResult sleepUntil(const Context& ctx, MonoTime deadline) override;
  std::unique_ptr<Timer> createTimer(std::function<void()> onFire) override;

  // Moves both clocks forward, firing due timers in deadline order and waking due sleepers.
  void advance(Duration d);
  void setWall(WallTime t);

  // Threads blocked in sleepUntil right now.
  int sleepers() const;
  // Waits (for real, bounded) until at least n threads sleep; false on timeout.
  bool waitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Waits (for real, bounded) until sleepUntil has been called n times in all and a caller is
  // asleep now: the way to know that the code under test reached its next wait.
  bool waitForSleepCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The durations every sleepUntil call asked for, in call order.
  std::vector<Duration> sleepHistory() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  MonoTime mono_;
  WallTime wall_;
  int sleepers_ = 0;
  std::vector<Duration> history_;
  TimerQueue timers_;
};

}  // namespace zarvo::testing
