/*
 * Runs agent threads as jthreads owned by a TaskRunner and keeps a process-wide count of those
 * still running. spawn first joins and drops tasks marked done, then starts and records the new
 * one. The thread marks its Task done once fn has returned, and joinAll joins whatever remains.
 * safeGo wraps fn so that its exceptions are logged and reported before spawn's own catch can see
 * them.
 */
#include "core/task.h"

#include <atomic>
#include <exception>

#include <fmt/printf.h>

#include "core/log.h"

namespace zarvo {

namespace {

// Raised in spawn before the thread starts, so liveTaskCount includes a task as soon as spawn
// returns.
std::atomic<int> gLive{0};

// Rethrows the captured exception only to read its message.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

int liveTaskCount() { return gLive.load(std::memory_order_relaxed); }

TaskRunner::~TaskRunner() { joinAll(); }

void TaskRunner::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done && (*it)->thread.joinable()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskRunner::spawn(std::string name, std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  std::lock_guard lock(mu_);
  reapLocked();
  gLive.fetch_add(1, std::memory_order_relaxed);
  // A weak reference keeps the thread from owning its own Task: if it held the last one, the
  // jthread would be destroyed, and so joined, on its own thread.
  std::weak_ptr<Task> weak = task;
  task->thread = std::jthread([this, weak, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      plainlog::logf("task %s ended by exception: %s", name, describe(std::current_exception()));
    }
    gLive.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard inner(mu_);
    if (auto t = weak.lock()) t->done = true;
  });
  tasks_.push_back(std::move(task));
}

void TaskRunner::joinAll() {
  for (;;) {
    std::shared_ptr<Task> t;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      t = tasks_.front();
      tasks_.pop_front();
    }
    // A task that calls joinAll is popped but not joined, since a thread cannot join itself.
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  }
}

void safeGo(TaskRunner& runner, const std::string& name, std::function<void()> fn, PanicReporter report) {
  runner.spawn(name, [name, fn = std::move(fn), report = std::move(report)] {
    try {
      fn();
    } catch (...) {
      const std::string text = fmt::sprintf("PANIC in %s: %s", name, describe(std::current_exception()));
      plainlog::write(text);
      if (report) {
        try {
          report("panic", text);
        } catch (...) {
          // A failing report must not turn one failure into two.
        }
      }
    }
  });
}

}  // namespace zarvo
