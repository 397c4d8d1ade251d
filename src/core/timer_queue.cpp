/*
 * Keeps a clock's timers as entries keyed by id, each with a callback, an optional armed deadline
 * and an arming sequence. armAt reports a deadline through onChange_ when it becomes the earliest;
 * fireDue runs due callbacks one at a time with the lock released, and disarm and remove wait on
 * running_ so they return only once that callback is not running.
 */
#include "core/timer_queue.h"

namespace zarvo {

std::uint64_t TimerQueue::add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so 0 in running_ means no callback is running.
  const auto id = nextId_++;
  entries_[id].fn = std::move(fn);
  return id;
}

void TimerQueue::armAt(std::uint64_t id, MonoTime deadline) {
  bool earliest = true;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.at = deadline;
    it->second.seq = nextSeq_++;
    for (const auto& [other, e] : entries_) {
      // A deadline armed elsewhere that equals this one also counts as earlier, so a tie does not
      // call onChange_.
      if (other != id && e.at && *e.at <= deadline) {
        earliest = false;
        break;
      }
    }
  }
  // A deadline behind an earlier one changes nothing for whoever waits for the earliest.
  if (earliest && onChange_) onChange_(deadline);
}

void TimerQueue::waitNotRunning(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  // Waiting from the callback's own thread would never end, as running_ is cleared only after the
  // callback returns.
  if (runningThread_ == std::this_thread::get_id()) return;  // called from its own callback
  cv_.wait(lock, [&] { return running_ != id; });
}

void TimerQueue::disarm(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.at.reset();
  waitNotRunning(lock, id);
}

void TimerQueue::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
  waitNotRunning(lock, id);
}

void TimerQueue::fireDue(MonoTime now) {
  std::unique_lock lock(mu_);
  for (;;) {
    Entry* best = nullptr;
    std::uint64_t bestId = 0;
    for (auto& [id, e] : entries_) {
      if (!e.at || *e.at > now) continue;
      // Equal deadlines fire in arming order, by seq.
      if (best == nullptr || *e.at < *best->at || (*e.at == *best->at && e.seq < best->seq)) {
        best = &e;
        bestId = id;
      }
    }
    if (best == nullptr) return;
    // Disarming before the call makes each firing one-shot; the scan restarts after every
    // callback, because the callback may arm, disarm or remove entries.
    best->at.reset();
    auto fn = best->fn;  // copied: the entry may be removed while the callback runs
    running_ = bestId;
    runningThread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    runningThread_ = {};
    cv_.notify_all();
  }
}

std::optional<MonoTime> TimerQueue::nextDeadline() {
  std::lock_guard lock(mu_);
  std::optional<MonoTime> next;
  for (auto& [id, e] : entries_) {
    if (e.at && (!next || *e.at < *next)) next = e.at;
  }
  return next;
}

}  // namespace zarvo
