// The composition root: the process-wide objects, created once at start-up in the fixed order,
// and the services runAgent uses.
#pragma once

#include <memory>
#include <string>

#include "control/credentials.h"
#include "control/error_report.h"
#include "core/clock.h"
#include "core/run_loop.h"
#include "core/settings.h"
#include "core/shared_value.h"
#include "core/task.h"
#include "platform/http.h"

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
  // The agent HTTP client (core) and the collector HTTP client, built at their places in the
  // start-up order.
  platform::HttpClient& agentHttp() { return *agentHttp_; }
  platform::HttpClient& collectorHttp() { return *collectorHttp_; }
  const AgentCredentials& credentials() const { return *credentials_; }
  ErrorReporter& errorReporter() { return *errorReporter_; }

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
  std::shared_ptr<platform::HttpClient> collectorHttp_;
  std::shared_ptr<platform::HttpClient> agentHttp_;
  std::unique_ptr<AgentCredentials> credentials_;
  std::unique_ptr<ErrorReporter> errorReporter_;
  std::unique_ptr<QueueStore> queues_;
  std::unique_ptr<CollectorHook> collectors_;
};

}  // namespace zarvo::app
