// The composition root: the process-wide objects, created once at start-up in the fixed order,
// and the services runAgent uses.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/remote_work.h"
#include "automation/executor.h"
#include "automation/playbook_engine.h"
#include "control/auto_update.h"
#include "control/channel_actions.h"
#include "control/channel_ports.h"
#include "control/collector_supervisor.h"
#include "control/credentials.h"
#include "control/error_report.h"
#include "control/heartbeat.h"
#include "control/key_rotation.h"
#include "control/mission_config.h"
#include "control/websocket_channel.h"
#include "core/clock.h"
#include "core/run_loop.h"
#include "core/settings.h"
#include "core/shared_value.h"
#include "core/task.h"
#include "pipeline/agent_log.h"
#include "pipeline/breaker.h"
#include "pipeline/flush_worker.h"
#include "pipeline/queue_files.h"
#include "pipeline/upload.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/websocket.h"
#include "telemetry/host_facts.h"
#include "telemetry/metrics_loop.h"
#include "telemetry/system_metrics.h"
#include "telemetry/sliding_window.h"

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
  StructuredLog& structuredLog() { return *structuredLog_; }
  Missions& missions() { return missions_; }
  // The control channel the heartbeat, the metrics loop and auto-update send through, and the
  // work its dispatcher hands on (auto-update, key rotation).
  control::ControlChannel& controlChannel() { return *channel_; }
  control::ChannelActions& channelActions() { return *channelActions_; }
  // The remote commands and playbooks of the control channel, for its dispatcher. It forwards to
  // the executor and playbook engine once runAgent's buildAutomation step has built them (before
  // any named task starts) and drops requests until then.
  control::RemoteWork& remoteWork() { return deferredRemoteWork_; }

  // The agent runs under the service manager: updates restart through it.
  void setServiceMode() { serviceMode_.store(true); }
  // The service paused (true) or continued: the collectors stop, or follow the missions again.
  void pauseCollectors(bool paused) { supervisor_->setPaused(paused); }

  // The services of runAgent, wired to this process's objects.
  AgentServices agentServices();
  // syncAgentConfig over the agent HTTP client, with the supervisor's reconcile step; the
  // configuration sync loop and the control channel's "config_updated" both use it.
  Expected<void> syncMissions(const Context& ctx);

 private:
  // The control channel and everything that sends through it or acts for it.
  void wireControlChannel();

  explicit Process(Clock& clock) : clock_(clock), sentEvents_(clock), failedEvents_(clock) {}

  Clock& clock_;
  CollectorSettings collector_;
  CoreSettings core_;
  SharedValue<std::string> apiKey_;
  SharedValue<std::string> agentId_;
  TaskRunner tasks_;
  platform::SystemHostProbe hostProbe_;
  std::unique_ptr<platform::SystemProcessRunner> processRunner_;
  std::unique_ptr<telemetry::HostFacts> hostFacts_;
  std::shared_ptr<platform::HttpClient> collectorHttp_;
  std::shared_ptr<platform::HttpClient> agentHttp_;
  // Update downloads from other hosts than the backend's.
  std::shared_ptr<platform::HttpClient> otherHostHttp_;
  std::unique_ptr<AgentCredentials> credentials_;
  std::unique_ptr<ErrorReporter> errorReporter_;
  std::unique_ptr<pipeline::CollectorQueue> collectorQueue_;
  std::unique_ptr<StructuredLog> structuredLog_;
  std::unique_ptr<CircuitBreaker> uploadBreaker_;
  std::unique_ptr<pipeline::FileQueueStore> queues_;
  std::unique_ptr<pipeline::Uploader> uploader_;
  std::unique_ptr<pipeline::QueueFlushWorker> flushWorker_;
  std::atomic<std::int64_t> uploadErrors_{0};
  std::atomic<bool> serviceMode_{false};
  // The sent-events and failed-events windows of the last hour.
  telemetry::SlidingWindow sentEvents_;
  telemetry::SlidingWindow failedEvents_;
  Missions missions_;
  std::unique_ptr<CollectorSupervisor> supervisor_;
  std::unique_ptr<automation::Executor> executor_;
  std::unique_ptr<automation::PlaybookEngine> playbookEngine_;
  std::unique_ptr<RemoteWorkAdapter> remoteWork_;
  DeferredRemoteWork deferredRemoteWork_;
  // The control channel, everything that sends through it or acts for it, and the work its
  // dispatcher hands on. The channel is declared last, so its tasks end before what they call.
  std::unique_ptr<platform::WebSocketDialer> wsDialer_;
  std::unique_ptr<control::Heartbeat> heartbeat_;
  std::unique_ptr<control::AutoUpdater> autoUpdater_;
  std::unique_ptr<control::KeyRotation> keyRotation_;
  std::unique_ptr<control::AgentChannelActions> channelActions_;
  std::unique_ptr<control::WebSocketChannel> channel_;
};

}  // namespace zarvo::app
