/*
 * Fixed answers for a Linux amd64 build: the default data, policy and home locations, the host
 * files probed for system facts, and a path joiner.
 */
#include "platform/build_info.h"

namespace zarvo::platform {

std::string_view buildOs() { return "linux"; }
std::string_view buildArch() { return "amd64"; }
std::string defaultDataDir() { return "/var/lib/zarvo-brevanter"; }
std::string defaultPolicyFile() { return "/etc/zarvo-brevanter/policy.json"; }

// The static local is built on first call and the same object is returned to every caller after
// that.
const PosixHostPaths& posixHostPaths() {
  static const PosixHostPaths paths{"/usr/bin/sw_vers", "/etc/os-release", "/bin/ps", "/bin/df",
                                    {"/etc/machine-id", "/var/lib/dbus/machine-id"},
                                    "/var/lib/zarvo-brevanter/agent.id"};
  return paths;
}

std::string defaultHomeDir() { return "/root"; }

// A slash is added only when dir is non-empty and does not already end in one, so "/a" or "/a/"
// with "b" both give "/a/b", and an empty dir gives just "b".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace zarvo::platform
