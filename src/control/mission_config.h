// Missions: the backend's configuration document, the two stores that hold the current copy,
// the gates that say which collection is allowed, and the sync that replaces the document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace zarvo {

struct LogSourceConfig {
  bool Enabled = false;
  std::vector<std::string> Paths;
  std::vector<std::string> Patterns;
  std::vector<std::string> ExcludePatterns;
  std::vector<std::string> ContainerFilter;
  bool Follow = false;
  std::string Interval;
};

struct MissionConfig {
  // Empty when "log_sources" is absent or null (told apart from an empty map in the summary).
  std::optional<std::map<std::string, LogSourceConfig>> LogSources;
  std::string CollectionInterval;
  std::string MaxFileSize;
  std::int64_t TailLines = 0;
  std::int64_t BatchSize = 0;
  bool Compression = false;
};

struct Mission {
  std::string ID;
  std::string Name;
  std::string Description;
  MissionConfig Config;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct AgentConfig {
  std::string AgentID;
  std::vector<Mission> Missions;
  std::string SyncedAt;
};

// Decodes the document; a member of the wrong JSON type rejects it whole.
Expected<AgentConfig> decodeAgentConfig(std::string_view body);

// One store of the current document, replaced whole. Empty until the first successful sync.
// Thread-safety: any thread; the lock is held only while the reference is read or swapped.
class MissionConfigStore {
 public:
  std::shared_ptr<const AgentConfig> get() const {
    std::shared_lock lock(mu_);
    return doc_;
  }
  void set(std::shared_ptr<const AgentConfig> doc) {
    std::unique_lock lock(mu_);
    doc_ = std::move(doc);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const AgentConfig> doc_;
};

// The source names of the gates.
namespace sources {
inline constexpr const char* kEventLog = "eventlog";
inline constexpr const char* kInventory = "inventory";
inline constexpr const char* kVulnerability = "vulnerability";
inline constexpr const char* kShell = "shell_commands";
inline constexpr const char* kDockerLogs = "Docker Logs";
inline constexpr const char* kDockerEvents = "Docker Events";
inline constexpr const char* kRemoteCommands = "Remote Commands";
}  // namespace sources

// The process's mission state: the core's store (gates, shouldCollectLogs) and the collector
// side's store (the collectors' own configuration readers).
// Thread-safety: any thread.
class Missions {
 public:
  MissionConfigStore& core() { return core_; }
  MissionConfigStore& collector() { return collector_; }
  bool hasConfig() const { return core_.get() != nullptr; }

  bool isEventLogEnabled() const { return gate({sources::kEventLog}); }
  bool isWindowsInventoryEnabled() const { return gate({sources::kInventory}); }
  bool isWindowsVulnerabilityEnabled() const { return gate({sources::kVulnerability}); }
  bool isShellCollectionEnabled() const { return gate({sources::kShell}); }
  bool isDockerCollectionEnabled() const { return gate({sources::kDockerLogs, sources::kDockerEvents}); }
  bool isRemoteCommandsEnabled() const { return gate({sources::kRemoteCommands}); }
  // Whether the queue driver uploads at all: some source of some mission is enabled.
  bool shouldCollectLogs() const;

  // The collector side's SetMissionConfig.
  void SetMissionConfig(std::shared_ptr<const AgentConfig> doc) { collector_.set(std::move(doc)); }

  // Syncs overlap (the periodic one and a "config_updated" message). Each takes a ticket before
  // it fetches; its document goes into both stores only when no sync that began later has put
  // its own there, so an older document is never the one left in force. False: superseded.
  std::uint64_t beginSync();
  bool applyIfNewest(std::uint64_t ticket, const std::shared_ptr<const AgentConfig>& doc);

 private:
  bool gate(std::initializer_list<const char*> names) const;
  MissionConfigStore core_;
  MissionConfigStore collector_;
  std::mutex syncMu_;
  std::uint64_t nextTicket_ = 0;  // guarded by syncMu_
  std::uint64_t appliedTicket_ = 0;  // guarded by syncMu_; 0: nothing applied yet
};

using ConfigFetcher = std::function<Expected<AgentConfig>()>;

// Fetches the document, swaps it into both stores (the core's first), logs the summary and runs
// the collector supervisor's reconcile step (when given) on this task. On error nothing changes;
// a document fetched by a sync that a later one overtook is dropped (Missions::applyIfNewest).
Expected<void> syncAgentConfig(Missions& missions, const ConfigFetcher& fetch, const std::function<void()>& reconcile);

// Waits 10 s, syncs, then syncs again every interval at a fixed rate (a zero or negative interval
// keeps the 300 s default) until ctx ends.
void configSyncLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& sync);

}  // namespace zarvo
