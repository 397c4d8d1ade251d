// The system inventory report: one JSON document about the host (applications, local users,
// the busiest processes, network connections, security settings), gathered with the host's own
// command-line tools and posted to the backend's inventory endpoint, outside the event queue.
//
// The gathering follows the tools of a macOS host. Where a tool is missing or fails, its step
// gives its empty or default result and nothing is logged. The macOS protections in
// "security_info" (XProtect, Gatekeeper, SIP) are reported only on a macOS host; elsewhere the
// document says no antivirus and leaves those keys out. The Windows build never consults the
// Unix folders and program paths (/Applications, /opt/homebrew/..., /usr/libexec/...): on
// Windows they would resolve against the current drive's root, which any user can write.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"
#include "telemetry/exec_util.h"

namespace zarvo::telemetry {

struct AgentApplication {
  std::string Name, Version, Vendor, InstallDate, Path;
};
struct SystemUser {
  std::string Username, FullName, LastLogin;
  bool IsAdmin = false;
  std::int64_t UID = 0;
  std::string Shell;
};
struct Process {
  std::int64_t PID = 0;
  std::string Name;
  double CPU = 0, Memory = 0;
  std::string User;
};
struct InventoryConnection {
  std::string Protocol, LocalAddress, RemoteAddress, State, Process;
};
struct SecurityInfo {
  bool FirewallEnabled = false;
  bool AntivirusInstalled = false;
  std::string AntivirusName, LastScan;
  std::int64_t UpdatesPending = 0;
  bool GatekeeperEnabled = false;
  bool SIPEnabled = false;
};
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

// Runs one program (RunTimeout with the 10 s limit in production).
using InventoryRunFn = std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)>;

// Where the gathering looks, and what kind of host it is on.
struct InventoryHost {
  bool macOS = false;      // the macOS protections are reported
  bool unixPaths = true;   // the Unix folders and program paths are consulted
  std::string homeDir;     // the user's home directory; empty when unknown
  std::vector<std::string> applicationFolders = {"/Applications"};
  std::vector<std::string> brewPaths = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
  std::string firewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  std::string xprotectPlist = "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.plist";
  std::chrono::seconds utcOffset{0};  // of local time now, for the local time texts
};

// This build's host: macOS protections never (no macOS build), Unix paths off on Windows.
InventoryHost systemInventoryHost();

// The parsing steps, each over one program's output; exposed for tests.
std::vector<Process> parseProcesses(std::string_view psOutput);
std::vector<InventoryConnection> parseConnections(std::string_view netstatOutput);
// (name, uid) of the dscl listing with a UID of 500 or more.
std::vector<std::pair<std::string, std::int64_t>> parseUserList(std::string_view dsclOutput);

struct InventorySources {
  InventoryRunFn run;
  Clock* clock = nullptr;
  InventoryHost host;
};

// Gathers the document: applications, users, processes, connections, security; never fails.
SystemInventory collectSystemInventory(const InventorySources& src, const std::string& agentId);

struct InventoryUpload {
  platform::HttpClient* http = nullptr;  // the collector HTTP client
  std::string apiUrl;                    // the collector side's API_URL
  std::function<std::string()> agentToken;  // getAgentToken, read afresh per request
};

// Gathers, serialises and posts the document to <API_URL>/ingest/<agentId>/inventory.
Expected<void> SendSystemInventory(const InventorySources& src, const InventoryUpload& up, const std::string& agentId);

// ZARVO_INVENTORY_INTERVAL, default 15 min; a zero or negative value keeps the default.
Duration inventoryInterval();

// Waits 5 s, sends, then sends every interval; logs failures. Ends only when ctx ends (the
// process's end in production).
void inventoryLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& send);

// The named task: inventoryLoop over the real programs (RunTimeout, 10 s each), the collector
// HTTP client and the quiet token lookup.
void runInventoryTask(const Context& ctx, Clock& clock, platform::ProcessRunner& runner, platform::HttpClient& http,
                      const std::string& apiUrl, std::function<std::string()> agentToken, const std::string& agentId);

}  // namespace zarvo::telemetry
