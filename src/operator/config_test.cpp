/*
 * Builds the text report of the operator's configuration test and its pass or fail result.
 * configTest checks the main settings, the folders of the queue and the agent id file, a HEAD
 * request to the API URL and, when one is given, the host policy, appending a marked line for each
 * and clearing ok on the failures that count. runConfigTest gathers the inputs from its arguments
 * and the environment, prints the report to stdout and returns 0 when it passed, 1 otherwise.
 */
#include "operator/config_test.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/env.h"
#include "core/settings.h"
#include "platform/files.h"

namespace zarvo::op {

namespace {

constexpr const char* kPass = "\u2713";
constexpr const char* kOptional = "\u25cb";
constexpr const char* kFail = "\u2717";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), i.e. code points: "é" is two
// bytes but one point, so padRight aligns columns by characters.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& p, const char* name) {
  static const nlohmann::ordered_json kNull;
  // A missing member yields a reference to a static null, which stays valid after return, instead
  // of the exception at() would throw.
  return p.contains(name) ? p.at(name) : kNull;
}

std::string joined(const nlohmann::ordered_json& list, const char* none) {
  // A value that is not an array, or an empty array, prints as the none text.
  if (!list.is_array() || list.empty()) return none;
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ", ") + v.get<std::string>();
  return out;
}

// The host policy in force; false when its file cannot be used.
bool hostPolicySection(const nlohmann::ordered_json& p, std::string& out) {
  out += "\nRemote Work Policy:\n";
  const std::string path = p.value("path", "");
  const std::string status = p.value("status", "");
  // A refused policy file fails the section; any status other than "loaded" or "refused" is
  // reported as not present.
  if (status == "refused") {
    out += fmt::format("{} {}: {}\n", kFail, padRight(path, 40), p.value("error", ""));
    out += "  remote commands and playbooks: all refused until the file is mended\n";
    return false;
  }
  out += status == "loaded" ? fmt::format("{} {}: in force\n", kPass, padRight(path, 40))
                            : fmt::format("{} {}: not present, built-in defaults\n", kOptional, padRight(path, 40));
  out += fmt::format("  remote commands: {}, playbooks: {}\n", p.value("remote_commands", false) ? "on" : "off",
                     p.value("playbooks", false) ? "on" : "off");
  out += "  allowlist: " + joined(member(p, "allowlist"), "none (the blocklists, a guard-rail, alone apply)") + "\n";
  out += "  blocklist: " + joined(member(p, "blocklist"), "built-in only") + "\n";
  out += fmt::format("  limits: {} s per command, {} bytes per stream, {} commands and {} playbooks at once\n",
                     p.value("max_timeout_seconds", 0), p.value("max_output_bytes", 0),
                     p.value("max_concurrent_commands", 0), p.value("max_concurrent_playbooks", 0));
  out += "  playbook actions: " + joined(member(p, "playbook_actions"), "none") + "\n";
  // A null write_roots shows "anywhere", while an empty array shows "none".
  out += "  write roots: " + (member(p, "write_roots").is_null() ? std::string("anywhere") : joined(member(p, "write_roots"), "none")) + "\n";
  return true;
}

// What the check says of one folder. It never creates one: run by a user before the service's
// first start, a folder made here would carry that user's rights, and keep them.
struct FolderFinding {
  const char* mark;
  std::string text;
  std::string warning;  // a line of its own after the folder's, when other accounts can write
};

FolderFinding checkFolder(const std::string& dir) {
  auto kind = platform::pathKind(dir);
  // A path whose kind cannot be read fails with that error.
  if (!kind) return {kFail, kind.error().text(), {}};
  switch (*kind) {
    case platform::PathKind::Folder: {
      FolderFinding f{kPass, "writable", {}};
      if (auto writers = platform::otherFolderWriters(dir); writers && !writers->empty()) {
        std::string names;
        for (const auto& w : *writers) names += (names.empty() ? "" : ", ") + w;
        f.warning = fmt::format("WARNING: {} can write to folder {}: restrict it to SYSTEM and Administrators "
                                "(full control) and Users (read and execute)",
                                names, dir);
      }
      return f;
    }
    case platform::PathKind::Link:
      return {kFail, "is a junction or symbolic link; the agent does not write through it", {}};
    case platform::PathKind::File:
      return {kFail, "not a directory", {}};
    case platform::PathKind::Missing:
      break;
  }
  // Missing: the agent creates it, with its own protected rights, when a part above it exists.
  for (std::string at = dir;;) {
    // Walks up parent by parent: for /var/lib/a/b with /var/lib present and a missing, the first
    // parent that is a folder makes the finding optional, while a parent that is a file or a link
    // fails it.
    const std::string parent = platform::dirName(at);
    // A dirName that returns its own input or "." means the top was reached without finding any
    // existing part.
    if (parent == at || parent == ".") return {kFail, "cannot be created: no part of the path exists", {}};
    auto above = platform::pathKind(parent);
    if (!above) return {kFail, above.error().text(), {}};
    if (*above == platform::PathKind::Folder) return {kOptional, "missing; the agent creates it when it starts", {}};
    if (*above != platform::PathKind::Missing) return {kFail, "cannot be created: " + parent + " is not a directory", {}};
    at = parent;
  }
}

}  // namespace

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = codePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

ConfigTestResult configTest(const ConfigTestInputs& in, platform::HttpClient& http) {
  ConfigTestResult r;
  bool ok = true;
  std::string& out = r.report;
  out += "Testing configuration...\n\n";

  struct Setting {
    const char* label;
    std::string value;
    bool required;
  };
  // The key itself is never shown: only that one is set, and its length.
  const std::string keyShown =
      in.apiKey.empty() ? std::string() : fmt::format("set ({} characters)", codePoints(in.apiKey));
  const Setting settings[] = {
      {"API_URL", in.apiUrl, true},
      {"Agent API Key", keyShown, false},
      {"Agent ID File", in.agentIdFile, false},
      {"Queue Path", in.queuePath, true},
  };
  for (const Setting& s : settings) {
    const char* mark = kPass;
    if (s.value.empty()) {
      // An empty optional setting gets the optional mark and leaves the result passing; an empty
      // required one fails it.
      mark = s.required ? kFail : kOptional;
      if (s.required) ok = false;
    }
    out += fmt::format("{} {}: {}\n", mark, padRight(s.label, 20), s.value);
  }

  out += "\nDirectory Permissions:\n";
  // The agent id's folder is taken from the default file when no file is set.
  const std::string idFile = in.agentIdFile.empty() ? in.defaultAgentIdFile : in.agentIdFile;
  for (const std::string& dir : {platform::dirName(in.queuePath), platform::dirName(idFile)}) {
    const FolderFinding f = checkFolder(dir);
    out += fmt::format("{} {}: {}\n", f.mark, padRight(dir, 30), f.text);
    if (!f.warning.empty()) out += "  " + f.warning + "\n";
    // Comparing pointers is enough, since each finding's mark is one of the three constants.
    if (f.mark == kFail) ok = false;
  }

  out += "\nNetwork Connectivity:\n";
  platform::HttpRequest head;
  head.method = "HEAD";
  head.url = in.apiUrl;
  // A failed request is printed with its error but does not clear ok.
  if (auto resp = http.send(Context::background(), head); resp) {
    out += fmt::format("{} {}: reachable\n", kPass, padRight(in.apiUrl, 40));
  } else {
    out += fmt::format("{} {}: {}\n", kFail, padRight(in.apiUrl, 40), resp.error().text());
  }

  // The policy section appears only when a policy is given, and its failure fails the whole test.
  if (!in.hostPolicy.is_null() && !hostPolicySection(in.hostPolicy, out)) ok = false;

  out += "\nConfiguration Test: ";
  out += ok ? "PASSED \u2713\n" : "FAILED \u2717\n";
  r.passed = ok;
  return r;
}

std::shared_ptr<platform::HttpClient> newConfigTestHttpClient(Clock& clock) {
  platform::HttpClientConfig c;
  // No base URL: the backend's CA file and client certificate settings do not apply, so HTTPS
  // goes through the platform's roots without a client certificate.
  c.baseUrl = "";
  c.clock = &clock;
  c.timeout = kConfigTestHeadLimit;
  return platform::newHTTPClient(c);
}

int runConfigTest(const std::string& effectiveApiUrl, const std::string& effectiveQueuePath, Clock& clock,
                  const nlohmann::ordered_json& hostPolicy) {
  ConfigTestInputs in;
  in.apiUrl = effectiveApiUrl;
  // Both are read with empty defaults, so an unset key or id file shows as unset rather than as
  // its default.
  in.apiKey = Getenv("ZARVO_API_KEY", "");
  in.agentIdFile = Getenv("ZARVO_AGENT_ID_FILE", "");
  in.queuePath = effectiveQueuePath;
  in.defaultAgentIdFile = defaultAgentIdFile();
  in.hostPolicy = hostPolicy;
  auto http = newConfigTestHttpClient(clock);
  const ConfigTestResult r = configTest(in, *http);
  std::fwrite(r.report.data(), 1, r.report.size(), stdout);
  std::fflush(stdout);
  return r.passed ? 0 : 1;
}

}  // namespace zarvo::op
