/*
 * Gathers the host's identity for telemetry: host name, OS name and version, first MAC, first IPv4
 * address and agent version. detectOS tries, in order, the program at swVersPath, then the
 * os-release file, then the OS the agent was built for, and stops at the first that gives a name.
 * The MAC and IP come from the host's interface list, passing over loopback. getCachedSysInfo runs
 * collectSystemInfo only once per object and returns the same stored result after that.
 */
#include "telemetry/host_facts.h"

#include "core/env.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::telemetry {

namespace {

std::string_view trimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool isLoopbackIp(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  bool mapped = true;
  // The first ten bytes must be zero and the next two 0xFF for the IPv4-mapped form.
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  mapped = mapped && ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;  // ::1
}

// The IPv4 form: 4 bytes as they are, the last 4 of an IPv4-mapped IPv6 address; else empty.
std::vector<std::uint8_t> toIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return {};
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return {};
  }
  if (ip[10] != 0xFF || ip[11] != 0xFF) return {};
  return {ip.begin() + 12, ip.end()};
}

}  // namespace

std::string formatMAC(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    // Lowercase hex, so the bytes 0x00 0x1A 0x2B give "00:1a:2b".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string firstMAC(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    // Unlike firstIP, this does not ask whether the interface is up: the first non-loopback
    // interface with a hardware address wins.
    if (ni.loopback || ni.hardwareAddress.empty()) continue;
    return formatMAC(ni.hardwareAddress);
  }
  return {};
}

std::string firstIP(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    if (!ni.up || ni.loopback || !ni.addresses) continue;
    for (const auto& addr : *ni.addresses) {
      if (addr.ip.empty() || isLoopbackIp(addr.ip)) continue;
      const auto v4 = toIPv4(addr.ip);
      // IPv6 addresses that are not IPv4-mapped are skipped, so only an IPv4 address is reported.
      if (v4.empty()) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
             std::to_string(v4[3]);
    }
  }
  return {};
}

OsIdentity parseOsRelease(std::string_view content) {
  OsIdentity id;
  std::size_t start = 0;
  for (;;) {
    const auto nl = content.find('\n', start);
    // The last line is read even when it has no newline.
    const std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // All leading and trailing double quotes go, so NAME="Ubuntu" gives Ubuntu; when a key appears
    // twice, the later line wins.
    if (line.starts_with("NAME=")) id.name = stripQuotes(line.substr(5));
    if (line.starts_with("VERSION_ID=")) id.version = stripQuotes(line.substr(11));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return id;
}

OsIdentity HostFacts::detectOS() const {
  if (s_.execCmd && !s_.swVersPath.empty()) {
    auto name = s_.execCmd(s_.swVersPath, {"-productName"});
    const std::string_view trimmed = trimBlank(name.text);
    // The version is asked for only after a successful, non-blank name.
    if (name.ok() && !trimmed.empty()) {
      auto version = s_.execCmd(s_.swVersPath, {"-productVersion"});
      return {std::string(trimmed), std::string(trimBlank(version.text))};
    }
  }
  // This is reached when there is no runner or path, or when the program failed or printed only
  // blanks.
  if (!s_.osReleasePath.empty()) {
    if (auto content = platform::readFile(s_.osReleasePath)) {
      auto id = parseOsRelease(*content);
      if (!id.name.empty()) return id;
    }
  }
  // The fallback has the build OS as its name and no version.
  return {std::string(platform::buildOs()), std::string()};
}

std::string HostFacts::firstMAC() const {
  if (s_.host == nullptr) return {};
  auto list = s_.host->interfaces();
  return list ? telemetry::firstMAC(*list) : std::string();
}

std::string HostFacts::firstIP() const {
  if (s_.host == nullptr) return {};
  auto list = s_.host->interfaces();
  return list ? telemetry::firstIP(*list) : std::string();
}

SysInfo HostFacts::collectSystemInfo() const {
  SysInfo info;
  if (s_.host != nullptr) {
    if (auto name = s_.host->hostName()) info.Hostname = *name;
  }
  const auto os = detectOS();
  info.OSName = os.name;
  info.OSVersion = os.version;
  info.MAC = firstMAC();
  info.IP = firstIP();
  // The environment variable, when set, replaces the built-in Version.
  info.AgentVersion = Getenv("ZARVO_AGENT_VERSION", Version);
  return info;
}

const SysInfo& HostFacts::getCachedSysInfo() const {
  // Collected once, even if every part came back empty; later host changes are not seen, and the
  // returned reference lives as long as this object.
  std::call_once(cachedOnce_, [this] { cached_ = collectSystemInfo(); });
  return cached_;
}

}  // namespace zarvo::telemetry
