#include "telemetry/system_inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "platform/build_info.h"
#include "platform/local_time.h"

namespace zarvo::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kBlanks.find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && kBlanks.find(s[j]) == std::string_view::npos) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A whole decimal integer (one leading sign allowed), or nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A decimal number, 0 when unreadable. A non-finite value counts as unreadable: it cannot be
// written into the document and would fail the whole send.
double parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string localSeconds(WallTime t, std::chrono::seconds offset) { return formatRfc3339WithOffset(t, offset); }

std::optional<WallTime> modificationTime(const std::string& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void scanApplicationFolder(const InventorySources& src, const std::string& folder, std::vector<AgentApplication>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> bundles;
  for (const auto& entry : it) {
    std::error_code e2;
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with(".app") && entry.is_directory(e2)) bundles.push_back(entry.path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    AgentApplication app;
    const std::string name = bundle.filename().string();
    app.Name = name.substr(0, name.size() - 4);
    app.Path = bundle.string();
    const std::string plist = (bundle / "Contents" / "Info.plist").string();
    const CommandOutput r = src.run("plutil", {"-convert", "json", "-o", "-", plist});
    if (r.ok()) {
      const nlohmann::json info = nlohmann::json::parse(r.text, nullptr, false);
      if (info.is_object()) {
        app.Version = textMember(info, "CFBundleShortVersionString");
        if (const nlohmann::json* v = member(info, "CFBundleShortVersionString"); !(v && v->is_string())) {
          app.Version = textMember(info, "CFBundleVersion");
        }
        if (const nlohmann::json* id = member(info, "CFBundleIdentifier"); id && id->is_string()) {
          const std::string ident = id->get<std::string>();
          const auto dot = ident.find('.');
          if (dot != std::string::npos) {
            const auto next = ident.find('.', dot + 1);
            app.Vendor = upperFirst(ident.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
          }
        }
      }
    }
    if (auto t = modificationTime(app.Path)) {
      app.InstallDate = localSeconds(*t, src.host.utcOffset).substr(0, 10);
    }
    out.push_back(std::move(app));
  }
}

void scanHomebrew(const InventorySources& src, std::vector<AgentApplication>& out) {
  std::string brew;
  for (const auto& p : src.host.brewPaths) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      brew = p;
      break;
    }
  }
  if (brew.empty()) return;
  const CommandOutput list = src.run(brew, {"list", "--cask"});
  if (!list.ok()) return;
  for (std::string_view line : lines(list.text)) {
    const std::string token(trim(line));
    if (token.empty()) continue;
    const CommandOutput info = src.run(brew, {"info", "--cask", "--json=v2", token});
    if (!info.ok()) {
      out.push_back(AgentApplication{token, "", "Homebrew", "", ""});
      continue;
    }
    const nlohmann::json doc = nlohmann::json::parse(info.text, nullptr, false);
    const nlohmann::json* casks = member(doc, "casks");
    if (!casks || !casks->is_array() || casks->empty()) continue;
    const nlohmann::json& cask = (*casks)[0];
    if (!cask.is_object()) continue;
    AgentApplication app;
    app.Name = token;
    if (const nlohmann::json* names = member(cask, "name"); names && names->is_array() && !names->empty() &&
                                                            (*names)[0].is_string()) {
      app.Name = (*names)[0].get<std::string>();
    }
    app.Version = textMember(cask, "version");
    app.Vendor = "Homebrew";
    out.push_back(std::move(app));
  }
}

std::vector<AgentApplication> collectApplications(const InventorySources& src) {
  std::vector<AgentApplication> apps;
  if (src.host.unixPaths) {
    std::vector<std::string> folders = src.host.applicationFolders;
    if (!src.host.homeDir.empty()) folders.push_back((fs::path(src.host.homeDir) / "Applications").string());
    for (const auto& f : folders) scanApplicationFolder(src, f, apps);
    scanHomebrew(src, apps);
  }
  std::vector<AgentApplication> unique;
  std::set<std::string> seen;
  for (auto& a : apps) {
    if (seen.insert(a.Name + "|" + a.Version).second) unique.push_back(std::move(a));
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const AgentApplication& a, const AgentApplication& b) { return a.Name < b.Name; });
  return unique;
}

std::string dsclAttribute(const InventorySources& src, const std::string& user, const char* attribute) {
  const CommandOutput r = src.run("dscl", {".", "-read", "/Users/" + user, attribute});
  if (!r.ok()) return {};
  const std::string_view first = lines(r.text)[0];
  const auto colon = first.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(trim(first.substr(colon + 1)));
}

std::vector<SystemUser> collectUsers(const InventorySources& src, WallTime now) {
  std::vector<SystemUser> users;
  const CommandOutput list = src.run("dscl", {".", "-list", "/Users", "UniqueID"});
  if (!list.ok()) return users;
  for (const auto& [name, uid] : parseUserList(list.text)) {
    SystemUser u;
    u.Username = name;
    u.UID = uid;
    u.FullName = dsclAttribute(src, name, "RealName");
    u.Shell = dsclAttribute(src, name, "UserShell");
    const CommandOutput admins = src.run("dscl", {".", "-read", "/Groups/admin", "GroupMembership"});
    u.IsAdmin = admins.ok() && contains(admins.text, name);
    const CommandOutput last = src.run("last", {"-1", name});
    if (last.ok()) {
      const std::string_view first = trim(lines(last.text)[0]);
      if (contains(first, "still logged in") || contains(first, name)) {
        u.LastLogin = localSeconds(now - std::chrono::hours(24), src.host.utcOffset);
      }
    }
    users.push_back(std::move(u));
  }
  return users;
}

SecurityInfo collectSecurity(const InventorySources& src, WallTime now) {
  SecurityInfo s;
  if (src.host.unixPaths) {
    const CommandOutput fw = src.run(src.host.firewallTool, {"--getglobalstate"});
    s.FirewallEnabled = fw.ok() && contains(fw.text, "enabled");
  }
  if (src.host.macOS) {
    s.AntivirusInstalled = true;
    s.AntivirusName = "macOS XProtect";
    const auto scanned = modificationTime(src.host.xprotectPlist);
    s.LastScan = localSeconds(scanned ? *scanned : now - std::chrono::hours(24), src.host.utcOffset);
  }
  const CommandOutput updates = src.run("softwareupdate", {"-l"});
  if (updates.ok() && !contains(updates.text, "No new software available")) {
    for (std::string_view line : lines(updates.text)) {
      if (trim(line).starts_with("*")) ++s.UpdatesPending;
    }
  }
  if (src.host.macOS) {
    const CommandOutput gk = src.run("spctl", {"--status"});
    s.GatekeeperEnabled = gk.ok() && contains(gk.text, "enabled");
    const CommandOutput sip = src.run("csrutil", {"status"});
    s.SIPEnabled = !sip.ok() || contains(sip.text, "enabled");
  }
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> parseUserList(std::string_view out) {
  std::vector<std::pair<std::string, std::int64_t>> users;
  for (std::string_view line : lines(out)) {
    if (trim(line).empty()) continue;
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const std::int64_t uid = parseInt(f[1]).value_or(0);
    if (uid >= 500) users.emplace_back(std::string(f[0]), uid);
  }
  return users;
}

std::vector<Process> parseProcesses(std::string_view out) {
  std::vector<Process> procs;
  const auto ls = lines(out);
  if (ls.size() < 2) return procs;
  for (std::size_t i = 1; i < ls.size(); ++i) {
    if (trim(ls[i]).empty()) continue;
    const auto f = fields(ls[i]);
    if (f.size() <= 10) continue;
    const auto pid = parseInt(f[1]);
    if (!pid) continue;
    Process p;
    p.User = std::string(f[0]);
    p.PID = *pid;
    p.CPU = parseNumber(f[2]);
    p.Memory = parseNumber(f[3]) * 160;
    const std::string_view last = f.back();
    const auto slash = last.find_last_of('/');
    p.Name = std::string(slash == std::string_view::npos ? last : last.substr(slash + 1));
    procs.push_back(std::move(p));
  }
  std::stable_sort(procs.begin(), procs.end(), [](const Process& a, const Process& b) { return a.CPU > b.CPU; });
  if (procs.size() > 20) procs.resize(20);
  return procs;
}

std::vector<InventoryConnection> parseConnections(std::string_view out) {
  std::vector<InventoryConnection> conns;
  for (std::string_view raw : lines(out)) {
    const std::string_view line = trim(raw);
    if (!line.starts_with("tcp") && !line.starts_with("udp")) continue;
    const auto f = fields(line);
    if (f.size() < 4) continue;
    InventoryConnection c;
    c.Protocol = std::string(f[0]);
    c.LocalAddress = std::string(f[3]);
    if (f.size() >= 5) c.RemoteAddress = std::string(f[4]);
    if (f.size() > 5 && (f[0] == "tcp" || f[0] == "tcp4" || f[0] == "tcp6")) c.State = std::string(f[5]);
    if (!c.State.empty() && c.State != "ESTABLISHED" && c.State != "LISTEN") continue;
    if (contains(c.LocalAddress, "127.0.0.1") && contains(c.RemoteAddress, "127.0.0.1")) continue;
    conns.push_back(std::move(c));
    if (conns.size() >= 100) break;
  }
  return conns;
}

nlohmann::ordered_json toJson(const SystemInventory& inv) {
  using J = nlohmann::ordered_json;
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
  if (inv.Security.GatekeeperEnabled) sec["gatekeeper_enabled"] = true;
  if (inv.Security.SIPEnabled) sec["sip_enabled"] = true;
  d["security_info"] = std::move(sec);
  if (!inv.TenantID.empty()) d["tenant_id"] = inv.TenantID;
  return d;
}

InventoryHost systemInventoryHost() {
  InventoryHost h;
  h.macOS = platform::buildOs() == "darwin";
  h.unixPaths = platform::buildOs() != "windows";
  h.homeDir = Getenv("HOME", "");
  return h;
}

SystemInventory collectSystemInventory(const InventorySources& src, const std::string& agentId) {
  SystemInventory inv;
  const WallTime now = src.clock->wallNow();
  inv.Timestamp = now;
  inv.TenantID = Getenv("TENANT_ID", "");
  inv.AgentID = agentId;
  inv.InstalledApplications = collectApplications(src);
  inv.SystemUsers = collectUsers(src, now);
  if (const CommandOutput ps = src.run("ps", {"aux"}); ps.ok()) inv.RunningProcesses = parseProcesses(ps.text);
  if (const CommandOutput ns = src.run("netstat", {"-an"}); ns.ok()) inv.NetworkConnections = parseConnections(ns.text);
  inv.Security = collectSecurity(src, now);
  return inv;
}

Expected<void> SendSystemInventory(const InventorySources& src, const InventoryUpload& up, const std::string& agentId) {
  const SystemInventory inv = collectSystemInventory(src, agentId);
  auto body = zarvo::toJson(toJson(inv));
  if (!body) return fail(body.error());
  const std::string token = up.agentToken ? up.agentToken() : std::string();
  platform::HttpRequest req;
  req.method = "POST";
  req.url = platform::backendBase(up.apiUrl) + "/ingest/" + agentId + "/inventory";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}, {"X-API-Key", token}};
  req.body = std::move(*body);
  auto resp = up.http->send(Context::background(), req);
  if (!resp) return fail(resp.error());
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

void inventoryLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& send) {
  if (clock.sleepFor(ctx, kInventoryFirstDelay) == SleepResult::Cancelled) return;
  if (auto r = send(); !r) plainlog::logf("initial inventory send error: %s", r.error().text());
  // Ticks on a fixed schedule from the first send, as a ticker does.
  MonoTime next = clock.monotonicNow() + interval;
  for (;;) {
    if (clock.sleepUntil(ctx, next) == SleepResult::Cancelled) return;
    if (auto r = send(); !r) plainlog::logf("inventory send error: %s", r.error().text());
    next += interval;
    // A ticker holds at most one missed tick: after a send longer than the interval the next
    // one follows at once.
    if (const MonoTime now = clock.monotonicNow(); next < now) next = now;
  }
}

void runInventoryTask(const Context& ctx, Clock& clock, platform::ProcessRunner& runner, platform::HttpClient& http,
                      const std::string& apiUrl, std::function<std::string()> agentToken, const std::string& agentId) {
  InventorySources src;
  src.run = [&runner](const std::string& program, const std::vector<std::string>& args) {
    return RunTimeout(runner, kInventoryProgramLimit, program, args);
  };
  src.clock = &clock;
  src.host = systemInventoryHost();
  src.host.utcOffset = platform::utcOffsetAt(clock.wallNow());
  const InventoryUpload up{&http, apiUrl, std::move(agentToken)};
  inventoryLoop(ctx, clock, inventoryInterval(), [&] { return SendSystemInventory(src, up, agentId); });
}

}  // namespace zarvo::telemetry
