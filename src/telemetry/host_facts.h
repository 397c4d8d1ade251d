// Host facts: who and where the agent is. Everything here is best-effort and pull-based: a
// probe that fails yields an empty text, never an error, and nothing is logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/product.h"
#include "platform/build_info.h"
#include "platform/host.h"
#include "telemetry/exec_util.h"

namespace zarvo::telemetry {

// The agent version of this release.
inline constexpr const char* Version = product::kReleaseVersion;

// The host facts that enrollment, heartbeats and uploaded events carry.
struct SysInfo {
  std::string Hostname;      // empty when it cannot be read
  std::string OSName;        // see detectOS
  std::string OSVersion;     // may be empty
  std::string MAC;           // first non-loopback hardware address, "00:1a:2b:3c:4d:5e"; may be empty
  std::string IP;            // first IPv4 address of an up, non-loopback interface; may be empty
  std::string AgentVersion;  // ZARVO_AGENT_VERSION when set and not empty, else Version
};

struct OsIdentity {
  std::string name;
  std::string version;
};

// Each byte as two lowercase hex digits, joined by ":".
std::string formatMAC(const std::vector<std::uint8_t>& bytes);
// The first interface not flagged loopback (up or not) with a hardware address; empty when none.
std::string firstMAC(const std::vector<platform::NetworkInterface>& interfaces);
// The first IPv4 address (IPv4-mapped IPv6 counts as IPv4; loopback addresses skipped) of an
// interface flagged up and not loopback, in dotted decimal; empty when none.
std::string firstIP(const std::vector<platform::NetworkInterface>& interfaces);
// NAME= and VERSION_ID= of an os-release text, surrounding double quotes removed; a later line
// of a kind overrides an earlier one. Empty name when there is no name line.
OsIdentity parseOsRelease(std::string_view content);

struct HostFactSources {
  platform::HostProbe* host = nullptr;
  ExecCmdFn execCmd;
  // Empty: not consulted (always so on Windows, see platform::posixHostPaths).
  std::string swVersPath = platform::posixHostPaths().swVers;
  std::string osReleasePath = platform::posixHostPaths().osRelease;
};

// Thread-safety: any thread. getCachedSysInfo computes once; concurrent first callers wait.
class HostFacts {
 public:
  explicit HostFacts(HostFactSources sources) : s_(std::move(sources)) {}

  // A fresh SysInfo: host name, detectOS, firstMAC, firstIP, agent version.
  SysInfo collectSystemInfo() const;
  // The process-wide SysInfo, collected on the first call and never refreshed.
  const SysInfo& getCachedSysInfo() const;

  // sw_vers (macOS), then the os-release file, then the build's OS word ("windows" on the
  // Windows build) with an empty version. May take up to twice the execCmd limit.
  OsIdentity detectOS() const;
  std::string firstMAC() const;
  std::string firstIP() const;

 private:
  HostFactSources s_;
  mutable std::once_flag cachedOnce_;
  mutable SysInfo cached_;
};

}  // namespace zarvo::telemetry
