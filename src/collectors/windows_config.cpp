#include "collectors/windows_config.h"

#include <chrono>

#include "core/duration.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;

// Calls fn for the source `name` of every mission that enables it, in mission order.
template <typename Fn>
std::shared_ptr<const AgentConfig> forEachEnabled(const MissionConfigStore& store, const char* name, Fn fn) {
  auto doc = store.get();
  if (!doc || doc->Missions.empty()) return nullptr;
  for (const Mission& m : doc->Missions) {
    if (!m.Config.LogSources) continue;
    const auto it = m.Config.LogSources->find(name);
    if (it != m.Config.LogSources->end() && it->second.Enabled) fn(it->second);
  }
  return doc;
}

void takeInterval(const LogSourceConfig& src, Duration& interval) {
  if (src.Interval.empty()) return;
  if (auto d = parseDuration(src.Interval)) interval = *d;
}

}  // namespace

std::optional<EventLogConfig> GetEventLogConfig(const MissionConfigStore& store) {
  EventLogConfig c;
  c.PollInterval = 10s;
  c.Dataset = "winlog";
  const auto doc = forEachEnabled(store, sources::kEventLog, [&](const LogSourceConfig& src) {
    if (!src.Paths.empty()) c.Channels = src.Paths;
    takeInterval(src, c.PollInterval);
  });
  if (!doc) return std::nullopt;
  if (c.Channels.empty()) c.Channels = {"Security", "System", "Application"};
  return c;
}

std::optional<WindowsInventoryConfig> GetWindowsInventoryConfig(const MissionConfigStore& store) {
  WindowsInventoryConfig c;
  c.ScanInterval = 15min;
  const auto doc = forEachEnabled(store, sources::kInventory, [&](const LogSourceConfig& src) {
    takeInterval(src, c.ScanInterval);
    if (src.Patterns.empty()) return;
    c.CollectSoftware = c.CollectServices = c.CollectPatches = c.CollectSystemInfo = false;
    for (const std::string& p : src.Patterns) {
      if (p == "software") c.CollectSoftware = true;
      if (p == "services") c.CollectServices = true;
      if (p == "patches") c.CollectPatches = true;
      if (p == "system") c.CollectSystemInfo = true;
    }
  });
  if (!doc) return std::nullopt;
  c.Dataset = "host";
  return c;
}

std::optional<WindowsVulnerabilityConfig> GetWindowsVulnerabilityConfig(const MissionConfigStore& store) {
  WindowsVulnerabilityConfig c;
  c.ScanInterval = 24h;
  const auto doc = forEachEnabled(store, sources::kVulnerability, [&](const LogSourceConfig& src) {
    takeInterval(src, c.ScanInterval);
    if (src.Patterns.empty()) return;
    c.ScanSoftware = c.ScanPorts = c.ScanUpdates = c.ScanSystemInfo = false;
    for (const std::string& p : src.Patterns) {
      if (p == "os" || p == "system") c.ScanSystemInfo = true;
      if (p == "ports" || p == "network") c.ScanPorts = true;
      if (p == "patches" || p == "updates") c.ScanUpdates = true;
      if (p == "packages" || p == "software") c.ScanSoftware = true;
    }
  });
  if (!doc) return std::nullopt;
  c.Dataset = "vulnerability";
  return c;
}

}  // namespace zarvo::collectors
