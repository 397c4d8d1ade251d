#include "core/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/context.h"
#include "core/timer_queue.h"

namespace zarvo {

struct RealClock::Impl {
  std::mutex mu;
  std::condition_variable_any cv;
  bool changed = false;
  // When the timer thread wakes next; none: only when told. Every HTTP request arms a timer 15 s
  // out, behind the one the thread already waits for: it need not wake for those, and waking it
  // cost two context switches per request.
  std::optional<MonoTime> plannedWake;
  TimerQueue timers{[this](MonoTime deadline) {
    std::lock_guard lock(mu);
    if (plannedWake && deadline >= *plannedWake) return;
    changed = true;
    cv.notify_all();
  }};
  std::once_flag started;
  std::jthread thread;

  void ensureThread() {
    std::call_once(started, [this] { thread = std::jthread([this](std::stop_token st) { run(st); }); });
  }

  void run(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      changed = false;
      const auto next = timers.nextDeadline();
      plannedWake = next;
      if (next) {
        cv.wait_until(lock, st, *next, [&] { return changed; });  // real-time: the clock itself
      } else {
        cv.wait(lock, st, [&] { return changed; });
      }
      lock.unlock();
      timers.fireDue(std::chrono::steady_clock::now());  // real-time: the clock itself
      lock.lock();
    }
  }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {}
RealClock::~RealClock() = default;

WallTime RealClock::wallNow() const { return std::chrono::system_clock::now(); }  // real-time: the clock itself
MonoTime RealClock::monotonicNow() const { return std::chrono::steady_clock::now(); }  // real-time: the clock itself

SleepResult RealClock::sleepUntil(const Context& ctx, MonoTime deadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto reg = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, deadline, [&] { return woken; });  // real-time: the clock itself
  return woken ? SleepResult::Cancelled : SleepResult::Elapsed;
}

std::unique_ptr<Timer> RealClock::createTimer(std::function<void()> onFire) {
  impl_->ensureThread();
  return std::make_unique<QueueTimer>(impl_->timers, std::move(onFire));
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

}  // namespace zarvo
