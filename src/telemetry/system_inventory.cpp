/*
 * Collects a host inventory from a HostInventorySource, de-duplicates, sorts and caps its lists,
 * serializes it to ordered JSON and POSTs it to the backend. inventoryLoop waits a first delay,
 * sends once, then sends on a fixed monotonic schedule until its context is cancelled.
 * runInventoryTask wires the source, the HTTP client and the token provider together and runs that
 * loop.
 */
#include "telemetry/system_inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "platform/local_time.h"

namespace zarvo::telemetry {

nlohmann::ordered_json toJson(const SystemInventory& inv) {
  using J = nlohmann::ordered_json;
  // Optional text fields are written only when non-empty, so they are absent rather than empty;
  // names, counts, flags and uid are always written.
  J d;
  d["@timestamp"] = formatRfc3339Nano(inv.Timestamp);
  d["dataset"] = "system.inventory";
  d["event.kind"] = "state";
  d["event.category"] = "host";
  if (!inv.AgentID.empty()) d["agent.id"] = inv.AgentID;
  J apps = J::array();
  for (const auto& a : inv.InstalledApplications) {
    J j;
    j["name"] = a.Name;
    j["version"] = a.Version;
    if (!a.Vendor.empty()) j["vendor"] = a.Vendor;
    if (!a.InstallDate.empty()) j["install_date"] = a.InstallDate;
    if (!a.Path.empty()) j["path"] = a.Path;
    apps.push_back(std::move(j));
  }
  d["installed_applications"] = std::move(apps);
  J users = J::array();
  for (const auto& u : inv.SystemUsers) {
    J j;
    j["username"] = u.Username;
    if (!u.FullName.empty()) j["full_name"] = u.FullName;
    if (!u.LastLogin.empty()) j["last_login"] = u.LastLogin;
    j["is_admin"] = u.IsAdmin;
    j["uid"] = u.UID;
    if (!u.Shell.empty()) j["shell"] = u.Shell;
    users.push_back(std::move(j));
  }
  d["system_users"] = std::move(users);
  J procs = J::array();
  for (const auto& p : inv.RunningProcesses) {
    J j;
    j["pid"] = p.PID;
    j["name"] = p.Name;
    j["cpu"] = p.CPU;
    j["memory"] = p.Memory;
    j["user"] = p.User;
    procs.push_back(std::move(j));
  }
  d["running_processes"] = std::move(procs);
  J conns = J::array();
  for (const auto& c : inv.NetworkConnections) {
    J j;
    j["protocol"] = c.Protocol;
    j["local_address"] = c.LocalAddress;
    j["remote_address"] = c.RemoteAddress;
    j["state"] = c.State;
    if (!c.Process.empty()) j["process"] = c.Process;
    conns.push_back(std::move(j));
  }
  d["network_connections"] = std::move(conns);
  J sec;
  sec["firewall_enabled"] = inv.Security.FirewallEnabled;
  sec["antivirus_installed"] = inv.Security.AntivirusInstalled;
  if (!inv.Security.AntivirusName.empty()) sec["antivirus_name"] = inv.Security.AntivirusName;
  if (!inv.Security.LastScan.empty()) sec["last_scan"] = inv.Security.LastScan;
  sec["updates_pending"] = inv.Security.UpdatesPending;
  // Gatekeeper and SIP keys appear only when true; a false value leaves the key out instead of
  // writing false.
  if (inv.Security.GatekeeperEnabled) sec["gatekeeper_enabled"] = true;
  if (inv.Security.SIPEnabled) sec["sip_enabled"] = true;
  d["security_info"] = std::move(sec);
  if (!inv.TenantID.empty()) d["tenant_id"] = inv.TenantID;
  return d;
}

// One wall-clock reading stamps the inventory and is passed to users and security, so all sections
// share it; TENANT_ID is read from the environment on each call.
SystemInventory collectSystemInventory(platform::HostInventorySource& src, Clock& clock, const std::string& agentId) {
  SystemInventory inv;
  const WallTime now = clock.wallNow();
  inv.Timestamp = now;
  inv.TenantID = Getenv("TENANT_ID", "");
  inv.AgentID = agentId;

  // Applications are de-duplicated on name and version joined by "|", keeping the first
  // occurrence, so one name at two versions stays as two entries.
  std::set<std::string> seen;
  for (auto& a : src.applications()) {
    if (seen.insert(a.Name + "|" + a.Version).second) inv.InstalledApplications.push_back(std::move(a));
  }
  // The sort is stable and keys on the name only, so entries that share a name keep the order the
  // source gave them.
  std::stable_sort(inv.InstalledApplications.begin(), inv.InstalledApplications.end(),
                   [](const AgentApplication& a, const AgentApplication& b) { return a.Name < b.Name; });

  inv.SystemUsers = src.users(now);

  inv.RunningProcesses = src.processes();
  // Highest CPU first, ties in source order, then cut to kInventoryMaxProcesses, so the kept
  // processes are the busiest ones.
  std::stable_sort(inv.RunningProcesses.begin(), inv.RunningProcesses.end(),
                   [](const Process& a, const Process& b) { return a.CPU > b.CPU; });
  if (inv.RunningProcesses.size() > kInventoryMaxProcesses) inv.RunningProcesses.resize(kInventoryMaxProcesses);

  inv.NetworkConnections = src.connections();
  // Connections are not sorted: the first kInventoryMaxConnections in source order are kept.
  if (inv.NetworkConnections.size() > kInventoryMaxConnections) inv.NetworkConnections.resize(kInventoryMaxConnections);

  inv.Security = src.security(now);
  return inv;
}

Expected<void> SendSystemInventory(platform::HostInventorySource& src, Clock& clock, const InventoryUpload& up,
                                   const std::string& agentId) {
  const SystemInventory inv = collectSystemInventory(src, clock, agentId);
  // A serialization failure returns before any request is made.
  auto body = zarvo::toJson(toJson(inv));
  if (!body) return fail(body.error());
  // Without a token provider the token is empty, and both auth headers are still sent carrying it.
  const std::string token = up.agentToken ? up.agentToken() : std::string();
  platform::HttpRequest req;
  req.method = "POST";
  req.url = platform::backendBase(up.apiUrl) + "/ingest/" + agentId + "/inventory";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}, {"X-API-Key", token}};
  req.body = std::move(*body);
  // The request runs under a background context, so cancelling the loop's context does not cut
  // short a send in progress.
  auto resp = up.http->send(Context::background(), req);
  if (!resp) return fail(resp.error());
  // Any 2xx status is success; any other status becomes an unavailable error carrying the status
  // and the response body.
  if (resp->status >= 200 && resp->status <= 299) {
    plainlog::debugf("System inventory sent successfully for agent %s", agentId);
    return {};
  }
  return fail(Error::unavailable(fmt::format("inventory upload failed: status={} body={}", resp->status, resp->body)));
}

Duration inventoryInterval() {
  const Duration d = DurationEnv("ZARVO_INVENTORY_INTERVAL", kInventoryDefaultInterval);
  // A timer cannot run on a zero or negative period; such a value keeps the default.
  return d > Duration::zero() ? d : kInventoryDefaultInterval;
}

// Cancellation during any wait returns at once, while send errors are only logged and never stop
// the loop.
void inventoryLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& send) {
  if (clock.sleepFor(ctx, kInventoryFirstDelay) == SleepResult::Cancelled) return;
  if (auto r = send(); !r) plainlog::logf("initial inventory send error: %s", r.error().text());
  // Ticks on a fixed schedule from the first send, as a ticker does.
  MonoTime next = clock.monotonicNow() + interval;
  for (;;) {
    if (clock.sleepUntil(ctx, next) == SleepResult::Cancelled) return;
    if (auto r = send(); !r) plainlog::logf("inventory send error: %s", r.error().text());
    // Example with a 60 s interval and the first send ending at t=0: deadlines fall at 60, 120 and
    // so on; a send starting at 120 that takes 150 s ends at 270, so next (180) is raised to 270,
    // and the following deadline is 330.
    next += interval;
    // A ticker holds at most one missed tick: after a send longer than the interval the next
    // one follows at once.
    if (const MonoTime now = clock.monotonicNow(); next < now) next = now;
  }
}

void runInventoryTask(const Context& ctx, Clock& clock, platform::ProcessRunner& runner, platform::HttpClient& http,
                      const std::string& apiUrl, std::function<std::string()> agentToken, const std::string& agentId) {
  platform::HostInventoryDeps deps;
  // Each program run is bounded by kInventoryProgramLimit; the source sees only the output text
  // and whether the run succeeded.
  deps.runTool = [&runner](const std::string& program, const std::vector<std::string>& args) {
    CommandOutput out = RunTimeout(runner, kInventoryProgramLimit, program, args);
    return platform::ToolOutput{std::move(out.text), out.ok()};
  };
  // The UTC offset and HOME are read once, when the task starts, and serve every later send.
  deps.utcOffset = platform::utcOffsetAt(clock.wallNow());
  deps.homeDir = Getenv("HOME", "");
  const auto source = platform::newHostInventorySource(deps);
  const InventoryUpload up{&http, apiUrl, std::move(agentToken)};
  // source, up and the lambda's captured references live in this frame; inventoryLoop returns only
  // on cancellation, so they outlive every send.
  inventoryLoop(ctx, clock, inventoryInterval(), [&] { return SendSystemInventory(*source, clock, up, agentId); });
}

}  // namespace zarvo::telemetry
