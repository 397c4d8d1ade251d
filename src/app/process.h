// The composition root: the process-wide objects, created once at start-up in the fixed order,
// and the services runAgent uses.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/run_loop.h"
#include "core/settings.h"
#include "core/shared_value.h"
#include "core/task.h"

namespace zarvo::app {

// Thread-safety: built on the main thread before any task starts; read-only afterwards, apart
// from the values that are swapped whole (API key, agent identifier).
class Process {
 public:
  // Reads the start-time settings of both sides and loads the credentials.
  static std::unique_ptr<Process> initialise(Clock& clock);

  Clock& clock() { return clock_; }
  const CoreSettings& core() const { return core_; }
  const CollectorSettings& collector() const { return collector_; }
  SharedValue<std::string>& apiKey() { return apiKey_; }
  SharedValue<std::string>& agentId() { return agentId_; }
  TaskRunner& tasks() { return tasks_; }

  // The services of runAgent, wired to this process's objects.
  AgentServices agentServices();

 private:
  explicit Process(Clock& clock) : clock_(clock) {}

  Clock& clock_;
  CollectorSettings collector_;
  CoreSettings core_;
  SharedValue<std::string> apiKey_;
  SharedValue<std::string> agentId_;
  TaskRunner tasks_;
  std::unique_ptr<QueueStore> queues_;
  std::unique_ptr<CollectorHook> collectors_;
};

}  // namespace zarvo::app
