// What every collector task needs from the process: the clock, the task runner, and the
// collector append to the primary queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/task.h"

namespace zarvo::collectors {

// Cancels a collector and waits a bounded time for its task.
using StopFunction = std::function<void()>;

struct CollectorRuntime {
  Clock* clock = nullptr;
  TaskRunner* tasks = nullptr;
  // The collector side's appendLinesToQueue; its result is not examined.
  std::function<void(const std::vector<std::string>&)> appendLines;
};

// A task's end as a context: the task cancels it as it returns, so a stop function can wait
// for it through the clock with a bound.
// Thread-safety: any thread.
class TaskDone {
 public:
  TaskDone() : ctx_(Context::withCancel(Context::background())) {}
  void markDone() const { ctx_.cancel(); }
  // Waits until the task has ended or `limit` has passed on the clock.
  void waitAtMost(Clock& clock, Duration limit) const { (void)clock.sleepFor(ctx_, limit); }

 private:
  Context ctx_;
};

// Marks the task done however it ends. Thread-safety: one task.
class TaskDoneGuard {
 public:
  explicit TaskDoneGuard(const TaskDone& done) : done_(done) {}
  ~TaskDoneGuard() { done_.markDone(); }
  TaskDoneGuard(const TaskDoneGuard&) = delete;
  TaskDoneGuard& operator=(const TaskDoneGuard&) = delete;

 private:
  const TaskDone& done_;
};

// Runs fn every interval (the first run one interval from now) on the clock's fixed rate until
// ctx ends; ticks that fall due while fn runs collapse into one.
void runTicker(const Context& ctx, Clock& clock, Duration interval, const std::function<void()>& fn);

}  // namespace zarvo::collectors
