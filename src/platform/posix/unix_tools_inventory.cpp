/*
 * Gathers a host inventory on macOS and other Unix systems by running command-line tools through
 * run_ and parsing their text. It collects installed .app bundles and Homebrew casks, local users,
 * processes, network connections and security settings. A tool that fails or prints something
 * unexpected leaves its part empty or at defaults; no error is raised. The parsers for user,
 * process and connection listings are free functions that take the tool's text.
 * newHostInventorySource fills UnixToolPaths from the build's OS and the given home folder and UTC
 * offset.
 */
#include "platform/posix/unix_tools_inventory.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

#include "core/env.h"
#include "core/time_text.h"
#include "platform/build_info.h"

namespace zarvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// Trims ASCII blanks at both ends; an all-blank or empty string gives an empty view.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Splits on '\n' only and keeps '\r'. The result always has at least one element, so [0] is safe:
// "a\nb\n" gives "a", "b", "", and "" gives one empty line.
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

// Splits on runs of blanks and drops empty pieces: " a  b " gives "a" and "b".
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
  // from_chars rejects a leading '+' but reads '-', so '+' is stripped here: "+42" gives 42, while
  // "42x" and "" give nothing.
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
  // Trailing text also makes the value 0: "3.5" gives 3.5, but "3.5%" gives 0.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string localSeconds(WallTime t, std::chrono::seconds offset) { return formatRfc3339WithOffset(t, offset); }

// File times are converted from file_clock to the system clock, and any error gives nothing.
std::optional<WallTime> modificationTime(const std::string& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

// Works on ASCII only: the first character is raised only when it lies between a and z.
std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Returns null when obj is not an object or lacks key, so callers can test for a member without
// exceptions.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Returns empty text when the member is missing or is not a string.
std::string textMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

void UnixToolsInventory::scanApplicationFolder(const std::string& folder, std::vector<AgentApplication>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> bundles;
  for (const auto& entry : it) {
    std::error_code e2;
    const std::string name = entry.path().filename().string();
    // Keeps only directories with something before ".app"; an is_directory call that fails counts
    // as false.
    if (name.size() > 4 && name.ends_with(".app") && entry.is_directory(e2)) bundles.push_back(entry.path());
  }
  // Sorting by path fixes the output order whatever order the directory is iterated in.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    AgentApplication app;
    const std::string name = bundle.filename().string();
    app.Name = name.substr(0, name.size() - 4);
    app.Path = bundle.string();
    const std::string plist = (bundle / "Contents" / "Info.plist").string();
    // plutil turns Info.plist, binary or XML, into JSON on standard output.
    const ToolOutput r = run_("plutil", {"-convert", "json", "-o", "-", plist});
    if (r.ok) {
      // Parsing runs without exceptions: bad text gives a discarded value, which is not an object,
      // so the bundle keeps only its name, path and date.
      const nlohmann::json info = nlohmann::json::parse(r.text, nullptr, false);
      if (info.is_object()) {
        // CFBundleShortVersionString is used when it is a string, then CFBundleVersion, otherwise
        // the version is empty.
        app.Version = textMember(info, "CFBundleShortVersionString");
        if (const nlohmann::json* v = member(info, "CFBundleShortVersionString"); !(v && v->is_string())) {
          app.Version = textMember(info, "CFBundleVersion");
        }
        if (const nlohmann::json* id = member(info, "CFBundleIdentifier"); id && id->is_string()) {
          const std::string ident = id->get<std::string>();
          const auto dot = ident.find('.');
          // The vendor is the second dot-separated part of the bundle id: both
          // "com.vendorname.tool" and "com.vendorname" give "Vendorname", and an id without a dot
          // gives none.
          if (dot != std::string::npos) {
            const auto next = ident.find('.', dot + 1);
            app.Vendor = upperFirst(ident.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
          }
        }
      }
    }
    if (auto t = modificationTime(app.Path)) {
      // The first 10 characters of the local RFC 3339 time are its year-month-day part.
      app.InstallDate = localSeconds(*t, paths_.utcOffset).substr(0, 10);
    }
    out.push_back(std::move(app));
  }
}

void UnixToolsInventory::scanHomebrew(std::vector<AgentApplication>& out) {
  std::string brew;
  // The first existing path in brewPaths is used; if none exists, there are no Homebrew entries.
  for (const auto& p : paths_.brewPaths) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      brew = p;
      break;
    }
  }
  if (brew.empty()) return;
  const ToolOutput list = run_(brew, {"list", "--cask"});
  if (!list.ok) return;
  for (std::string_view line : lines(list.text)) {
    const std::string token(trim(line));
    if (token.empty()) continue;
    // Runs one brew info call for each cask token printed by brew list --cask.
    const ToolOutput info = run_(brew, {"info", "--cask", "--json=v2", token});
    if (!info.ok) {
      // A cask whose info command fails is still listed, built from the token and Homebrew alone,
      // while info JSON without a usable casks array skips the cask.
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
    // The first display name replaces the token when it is a string.
    if (const nlohmann::json* names = member(cask, "name"); names && names->is_array() && !names->empty() &&
                                                            (*names)[0].is_string()) {
      app.Name = (*names)[0].get<std::string>();
    }
    app.Version = textMember(cask, "version");
    app.Vendor = "Homebrew";
    out.push_back(std::move(app));
  }
}

std::vector<AgentApplication> UnixToolsInventory::applications() {
  std::vector<AgentApplication> apps;
  std::vector<std::string> folders = paths_.applicationFolders;
  // ~/Applications is scanned after the configured folders, and every bundle comes before the
  // Homebrew casks; nothing merges an entry found twice.
  if (!paths_.homeDir.empty()) folders.push_back((fs::path(paths_.homeDir) / "Applications").string());
  for (const auto& f : folders) scanApplicationFolder(f, apps);
  scanHomebrew(apps);
  return apps;
}

std::string UnixToolsInventory::dsclAttribute(const std::string& user, const char* attribute) {
  const ToolOutput r = run_("dscl", {".", "-read", "/Users/" + user, attribute});
  if (!r.ok) return {};
  // lines never returns an empty vector. The attribute is the text after the first colon of the
  // first line: "UserShell: /bin/zsh" gives "/bin/zsh".
  const std::string_view first = lines(r.text)[0];
  const auto colon = first.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(trim(first.substr(colon + 1)));
}

std::vector<SystemUser> UnixToolsInventory::users(WallTime now) {
  std::vector<SystemUser> users;
  const ToolOutput list = run_("dscl", {".", "-list", "/Users", "UniqueID"});
  if (!list.ok) return users;
  // parseUserList keeps only ids of 500 and up.
  for (const auto& [name, uid] : parseUserList(list.text)) {
    SystemUser u;
    u.Username = name;
    u.UID = uid;
    u.FullName = dsclAttribute(name, "RealName");
    u.Shell = dsclAttribute(name, "UserShell");
    const ToolOutput admins = run_("dscl", {".", "-read", "/Groups/admin", "GroupMembership"});
    u.IsAdmin = admins.ok && contains(admins.text, name);
    const ToolOutput last = run_("last", {"-1", name});
    if (last.ok) {
      const std::string_view first = trim(lines(last.text)[0]);
      if (contains(first, "still logged in") || contains(first, name)) {
        u.LastLogin = localSeconds(now - std::chrono::hours(24), paths_.utcOffset);
      }
    }
    users.push_back(std::move(u));
  }
  return users;
}

std::vector<Process> UnixToolsInventory::processes() {
  const ToolOutput ps = run_("ps", {"aux"});
  // If ps fails, the result is an empty list.
  return ps.ok ? parseProcesses(ps.text) : std::vector<Process>{};
}

std::vector<InventoryConnection> UnixToolsInventory::connections() {
  const ToolOutput ns = run_("netstat", {"-an"});
  return ns.ok ? parseConnections(ns.text) : std::vector<InventoryConnection>{};
}

SecurityInfo UnixToolsInventory::security(WallTime now) {
  SecurityInfo s;
  // FirewallEnabled needs the tool to succeed and its output to contain "enabled".
  const ToolOutput fw = run_(paths_.firewallTool, {"--getglobalstate"});
  s.FirewallEnabled = fw.ok && contains(fw.text, "enabled");
  if (paths_.macOS) {
    s.AntivirusInstalled = true;
    s.AntivirusName = "macOS XProtect";
    const auto scanned = modificationTime(paths_.xprotectPlist);
    // LastScan is the modification time of the XProtect plist, or 24 hours before now when that
    // time cannot be read.
    s.LastScan = localSeconds(scanned ? *scanned : now - std::chrono::hours(24), paths_.utcOffset);
  }
  const ToolOutput updates = run_("softwareupdate", {"-l"});
  // Unless softwareupdate says nothing is available, each listed line starting with '*' counts as
  // one pending update.
  if (updates.ok && !contains(updates.text, "No new software available")) {
    for (std::string_view line : lines(updates.text)) {
      if (trim(line).starts_with("*")) ++s.UpdatesPending;
    }
  }
  if (paths_.macOS) {
    const ToolOutput gk = run_("spctl", {"--status"});
    s.GatekeeperEnabled = gk.ok && contains(gk.text, "enabled");
    const ToolOutput sip = run_("csrutil", {"status"});
    // SIP counts as enabled when csrutil fails; otherwise its output must contain "enabled".
    s.SIPEnabled = !sip.ok || contains(sip.text, "enabled");
  }
  return s;
}

// Each line reads "name uid". An unreadable uid becomes 0, and every uid below 500 is dropped:
// "_www 70" is skipped, while "someuser 501" is kept.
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
  // The first line is the ps header, so the loop starts after it.
  for (std::size_t i = 1; i < ls.size(); ++i) {
    if (trim(ls[i]).empty()) continue;
    const auto f = fields(ls[i]);
    // A row needs more than 10 fields because ps aux prints 11 columns with the command last; a
    // row whose PID is not an integer is also dropped.
    if (f.size() <= 10) continue;
    const auto pid = parseInt(f[1]);
    if (!pid) continue;
    Process p;
    p.User = std::string(f[0]);
    p.PID = *pid;
    // The third and fourth ps aux columns are %CPU and %MEM.
    p.CPU = parseNumber(f[2]);
    p.Memory = parseNumber(f[3]) * 160;
    const std::string_view last = f.back();
    const auto slash = last.find_last_of('/');
    // Name is the last field after its last slash: "/usr/sbin/sshd" gives "sshd".
    p.Name = std::string(slash == std::string_view::npos ? last : last.substr(slash + 1));
    procs.push_back(std::move(p));
  }
  return procs;
}

std::vector<InventoryConnection> parseConnections(std::string_view out) {
  std::vector<InventoryConnection> conns;
  for (std::string_view raw : lines(out)) {
    const std::string_view line = trim(raw);
    // netstat rows begin with the protocol, so headers and other socket listings are skipped.
    if (!line.starts_with("tcp") && !line.starts_with("udp")) continue;
    const auto f = fields(line);
    // The fields are protocol, receive queue, send queue, local address and foreign address,
    // followed by the state for TCP.
    if (f.size() < 4) continue;
    InventoryConnection c;
    c.Protocol = std::string(f[0]);
    c.LocalAddress = std::string(f[3]);
    if (f.size() >= 5) c.RemoteAddress = std::string(f[4]);
    if (f.size() > 5 && (f[0] == "tcp" || f[0] == "tcp4" || f[0] == "tcp6")) c.State = std::string(f[5]);
    // UDP rows have no state and are kept, while TCP rows are kept only when ESTABLISHED or
    // LISTEN.
    if (!c.State.empty() && c.State != "ESTABLISHED" && c.State != "LISTEN") continue;
    if (contains(c.LocalAddress, "127.0.0.1") && contains(c.RemoteAddress, "127.0.0.1")) continue;
    conns.push_back(std::move(c));
  }
  return conns;
}

std::unique_ptr<HostInventorySource> newHostInventorySource(const HostInventoryDeps& deps) {
  UnixToolPaths paths;
  // The macOS-only checks depend on buildOs() reporting "darwin".
  paths.macOS = buildOs() == "darwin";
  paths.homeDir = deps.homeDir;
  paths.utcOffset = deps.utcOffset;
  return std::make_unique<UnixToolsInventory>(deps.runTool, std::move(paths));
}

}  // namespace zarvo::platform
