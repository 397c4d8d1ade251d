// The timers of one clock: armed deadlines fired in deadline order by whoever drives the clock
// (RealClock's timer thread, or FakeClock::advance in tests).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"

namespace zarvo {

// Thread-safety: any thread; callbacks run without the queue's lock held.
class TimerQueue {
 public:
  // Called (without the lock) with the deadline when an armed deadline becomes the earliest
  // one. Disarming or removing does not call it: the waiter then wakes at the old deadline and
  // finds nothing due.
  explicit TimerQueue(std::function<void(MonoTime)> onChange = {}) : onChange_(std::move(onChange)) {}

  std::uint64_t add(std::function<void()> fn);
  void armAt(std::uint64_t id, MonoTime deadline);
  // After disarm() or remove() returns, the callback is not running (unless the caller is the
  // callback itself) and will not run until armed again.
  void disarm(std::uint64_t id);
  void remove(std::uint64_t id);
  // Fires every timer due at `now`, earliest first, each once.
  void fireDue(MonoTime now);
  std::optional<MonoTime> nextDeadline();

 private:
  struct Entry {
    std::function<void()> fn;
    std::optional<MonoTime> at;
    std::uint64_t seq = 0;
  };
  void waitNotRunning(std::unique_lock<std::mutex>& lock, std::uint64_t id);

  std::function<void(MonoTime)> onChange_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id runningThread_;
};

// A Timer handle over one entry of a TimerQueue.
class QueueTimer final : public Timer {
 public:
  QueueTimer(TimerQueue& q, std::function<void()> fn) : q_(q), id_(q.add(std::move(fn))) {}
  ~QueueTimer() override { q_.remove(id_); }
  void armAt(MonoTime deadline) override { q_.armAt(id_, deadline); }
  void disarm() override { q_.disarm(id_); }

 private:
  TimerQueue& q_;
  std::uint64_t id_;
};

}  // namespace zarvo
