// The heartbeat: at a fixed period the agent tells the backend over the control channel that it
// is alive, where it runs and how it is doing. There is no HTTP heartbeat, no retry and no
// queueing: a heartbeat that cannot be sent is lost and the next follows at the next tick.
//
// Message (keys sorted by the channel's writer): "type" "heartbeat", "agent_id", "timestamp"
// (UTC, to the second), "agent_version", "ip_address", "hostname", "status" "active", "uptime",
// "active_missions", and "metrics" with "cpu_percent", "memory_mb", "disk_free_gb",
// "queue_size", "goroutines", "logs_sent_1h", "errors_1h".
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "telemetry/host_facts.h"
#include "telemetry/system_metrics.h"

namespace zarvo::control {

struct HeartbeatDeps {
  ControlChannel* channel = nullptr;
  Clock* clock = nullptr;
  // A fresh collection of the host facts and of the extended figures; each may take seconds.
  std::function<telemetry::SysInfo()> systemInfo;
  std::function<telemetry::ExtendedMetrics()> extendedMetrics;
  // ZARVO_HEARTBEAT_INTERVAL; zero or negative keeps the 60 s default, so the task never ends
  // for want of a period.
  Duration interval = std::chrono::seconds(60);
};

// The heartbeat message for these facts and figures at time now.
nlohmann::json buildHeartbeat(const std::string& agentId, WallTime now, const telemetry::SysInfo& info,
                              const telemetry::ExtendedMetrics& m);

// A JSON value in the default text form of a map in the log: map[key:value ...] with sorted
// keys, texts bare, nested objects as nested maps, lists as [a b].
std::string mapText(const nlohmann::json& v);

// Thread-safety: one task runs heartbeatLoop; sendHeartbeat may run on any thread.
class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatDeps deps);

  // Sends at once, then at every tick of a fixed-rate ticker, until ctx ends (in the agent it
  // never does: the task ends with the process).
  void heartbeatLoop(const Context& ctx, const std::string& agentId);
  // One heartbeat. Errors: the channel's ("WebSocket not connected" while disconnected).
  Expected<void> sendHeartbeat(const std::string& agentId);

 private:
  HeartbeatDeps d_;
};

}  // namespace zarvo::control
