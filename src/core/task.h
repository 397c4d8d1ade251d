// Tasks: every thread the agent starts goes through a TaskRunner, which owns it (none is
// detached) and counts it in the live-task figure. Named long-lived tasks start through safeGo.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarvo {

// Tasks started through any runner that are still running.
int liveTaskCount();

// Reports an unexpected task failure to the backend: (error type, text).
using PanicReporter = std::function<void(const std::string& type, const std::string& text)>;

// Thread-safety: any thread.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Joins every task; the tasks must end on their own (their contexts cancelled first).
  ~TaskRunner();

  // Starts fn as a new task and returns at once. An exception escaping fn is caught and logged,
  // so a task never takes the process down.
  void spawn(std::string name, std::function<void()> fn);

  // Blocks until every task started so far has ended.
  void joinAll();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked();

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

// Starts a named task. An exception escaping fn is logged as "PANIC in <name>: <what>" and
// reported as an agent error of type "panic"; the task then ends quietly and is not restarted.
void safeGo(TaskRunner& runner, const std::string& name, std::function<void()> fn,
            PanicReporter report);

}  // namespace zarvo
