// All time goes through an injected Clock: wall time for record timestamps, monotonic time for
// every interval, deadline and back-off. The real clock is RealClock; tests use FakeClock
// (tests/fakes), which they advance by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zarvo {

class Context;

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

enum class SleepResult { Elapsed, Cancelled };

// A one-shot timer owned by its creator. arm() (re-)arms it, disarm() cancels a pending firing,
// and destruction unregisters it; after disarm() or destruction returns, the callback is not
// running and will not run, even if it was already due.
// Thread-safety: any thread.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void armAt(MonoTime deadline) = 0;
  virtual void disarm() = 0;
};

// Thread-safety: any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // System clock, for record timestamps only.
  virtual WallTime wallNow() const = 0;
  // Steady clock, for intervals and deadlines.
  virtual MonoTime monotonicNow() const = 0;
  // Blocks until the monotonic deadline passes or ctx is cancelled, and says which came first.
  virtual SleepResult sleepUntil(const Context& ctx, MonoTime deadline) = 0;
  // Creates a disarmed timer that calls onFire (on a clock thread) when its deadline passes.
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> onFire) = 0;

  SleepResult sleepFor(const Context& ctx, Duration d) { return sleepUntil(ctx, monotonicNow() + d); }
};

// The production clock. One background thread serves its timers, started on first use.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  WallTime wallNow() const override;
  MonoTime monotonicNow() const override;
  SleepResult sleepUntil(const Context& ctx, MonoTime deadline) override;
  std::unique_ptr<Timer> createTimer(std::function<void()> onFire) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide real clock, for code paths that have no injected clock (process start-up).
Clock& realClock();

}  // namespace zarvo
