// The system inventory report: one JSON document about the host (applications, local users,
// the busiest processes, network connections, security settings), posted to the backend's
// inventory endpoint outside the event queue.
//
// The facts come from this OS's source (platform/host_inventory.h); the report puts them in
// its order and cuts them to size, the same on every OS: applications once per name and
// version, sorted by name; processes by CPU, the first 20; the first 100 connections.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/host_inventory.h"
#include "platform/http.h"
#include "platform/process.h"
#include "telemetry/exec_util.h"

namespace zarvo::telemetry {

using platform::AgentApplication;
using platform::InventoryConnection;
using platform::Process;
using platform::SecurityInfo;
using platform::SystemUser;

struct SystemInventory {
  WallTime Timestamp{};
  std::string AgentID;
  std::vector<AgentApplication> InstalledApplications;
  std::vector<SystemUser> SystemUsers;
  std::vector<Process> RunningProcesses;
  std::vector<InventoryConnection> NetworkConnections;
  SecurityInfo Security;
  std::string TenantID;
};

// The document, keys in declared order, empty lists as [], the "left out" rules applied.
nlohmann::ordered_json toJson(const SystemInventory& inv);

// Each external program's limit.
inline constexpr Duration kInventoryProgramLimit = std::chrono::seconds(10);
inline constexpr Duration kInventoryFirstDelay = std::chrono::seconds(5);
inline constexpr Duration kInventoryDefaultInterval = std::chrono::minutes(15);

inline constexpr std::size_t kInventoryMaxProcesses = 20;
inline constexpr std::size_t kInventoryMaxConnections = 100;

// Gathers the document: applications, users, processes, connections, security; never fails.
SystemInventory collectSystemInventory(platform::HostInventorySource& src, Clock& clock, const std::string& agentId);

struct InventoryUpload {
  platform::HttpClient* http = nullptr;  // the collector HTTP client
  std::string apiUrl;                    // the collector side's API_URL
  std::function<std::string()> agentToken;  // getAgentToken, read afresh per request
};

// Gathers, serialises and posts the document to <API_URL>/ingest/<agentId>/inventory.
Expected<void> SendSystemInventory(platform::HostInventorySource& src, Clock& clock, const InventoryUpload& up,
                                   const std::string& agentId);

// ZARVO_INVENTORY_INTERVAL, default 15 min; a zero or negative value keeps the default.
Duration inventoryInterval();

// Waits 5 s, sends, then sends every interval; logs failures. Ends only when ctx ends (the
// process's end in production).
void inventoryLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& send);

// The named task: inventoryLoop over this OS's source (on POSIX its tools through RunTimeout,
// 10 s each), the collector HTTP client and the quiet token lookup.
void runInventoryTask(const Context& ctx, Clock& clock, platform::ProcessRunner& runner, platform::HttpClient& http,
                      const std::string& apiUrl, std::function<std::string()> agentToken, const std::string& agentId);

}  // namespace zarvo::telemetry
