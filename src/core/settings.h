// Start-time settings of the two sides, read once while the process initialises, in a fixed
// order. Use-time settings are read where they are used, through the readers of core/env.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace zarvo {

// ZARVO_QUEUE split at ",", pieces trimmed, empty ones dropped; {fallback} when none remain.
std::vector<std::string> parseQueuePaths(std::string_view value, std::string_view fallback);

// Defaults of this build (C:\ProgramData\ZARVO-Brevanter\... on Windows,
// /var/lib/zarvo-brevanter/... on Linux).
std::string defaultQueuePath();
std::string defaultDockerQueuePath();
std::string defaultAgentIdFile();

// A periodic timer cannot run on a zero or negative interval: such a value keeps the default.
Duration positiveOr(Duration d, Duration def);

// The poll interval's floor: a zero or negative POLL_INTERVAL waits this long instead of spinning.
inline constexpr Duration kMinPollInterval = std::chrono::milliseconds(100);

struct CollectorSettings {
  bool forwardInternalLogs = true;
  std::vector<std::string> queuePaths;
  std::string primaryQueue;
  std::string dockerQueue;
  std::string apiUrl;
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
};

struct CoreSettings {
  std::vector<std::string> queuePaths;
  std::string primaryQueue;
  std::string dockerQueue;
  std::string apiUrl;
  std::string wsBaseUrl;
  std::int64_t batchSize = 100;
  Duration pollInterval = std::chrono::seconds(5);
  Duration metricsInterval = std::chrono::seconds(10);
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
  std::string agentIdFile;
  Duration heartbeatInterval = std::chrono::seconds(60);
  Duration configSyncInterval = std::chrono::seconds(300);
  WallTime startWall{};
  MonoTime startMono{};
};

// Reads the collector side's settings in their order.
CollectorSettings readCollectorSettings();

// Steps of the core's start-up that are not plain reads, run at their place in the order.
struct CoreInitSteps {
  std::function<void(const CoreSettings&)> buildAgentHttpClient;  // after the client cert paths
  std::function<void(const CoreSettings&)> loadApiKey;            // after the agent id file path
  std::function<void(const CoreSettings&)> buildUploadBreaker;    // after the sync interval
};

// Reads the core's settings in their order, running the steps in between.
CoreSettings readCoreSettings(const CoreInitSteps& steps, Clock& clock);

// The batch size and poll interval as the run loop reads them when it starts.
std::int64_t readBatchSize();
Duration readPollInterval();

}  // namespace zarvo
