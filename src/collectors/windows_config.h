// The Windows collectors' configurations, derived from the collector side's mission store:
// each walks the missions in order, and the last enabled mission that sets a value wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/mission_config.h"
#include "core/clock.h"

namespace zarvo::collectors {

struct EventLogConfig {
  std::vector<std::string> Channels;
  Duration PollInterval{};
  std::string Dataset;
};

struct WindowsInventoryConfig {
  Duration ScanInterval{};
  std::string Dataset;
  bool CollectSoftware = true;
  bool CollectServices = true;
  bool CollectPatches = true;
  bool CollectSystemInfo = true;
};

struct WindowsVulnerabilityConfig {
  Duration ScanInterval{};
  std::string Dataset;
  bool ScanSoftware = true;
  bool ScanPorts = true;
  bool ScanUpdates = true;
  bool ScanSystemInfo = true;
};

// Empty when no document has been published or it holds no missions.
std::optional<EventLogConfig> GetEventLogConfig(const MissionConfigStore& store);
std::optional<WindowsInventoryConfig> GetWindowsInventoryConfig(const MissionConfigStore& store);
std::optional<WindowsVulnerabilityConfig> GetWindowsVulnerabilityConfig(const MissionConfigStore& store);

}  // namespace zarvo::collectors
