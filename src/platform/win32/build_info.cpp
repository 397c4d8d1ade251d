/*
 * Fixed Windows answers for build and path queries, with an empty POSIX path set and a
 * separator-aware join.
 */
#include "platform/build_info.h"

namespace zarvo::platform {

std::string_view buildOs() { return "windows"; }
std::string_view buildArch() { return "amd64"; }
std::string defaultDataDir() { return "C:\\ProgramData\\ZARVO-Brevanter"; }
std::string defaultPolicyFile() { return "C:\\ProgramData\\ZARVO-Brevanter\\policy.json"; }

const PosixHostPaths& posixHostPaths() {
  static const PosixHostPaths none{};
  return none;
}

std::string defaultHomeDir() { return "C:\\Windows\\System32\\config\\systemprofile"; }

// A backslash goes in only after a non-empty dir lacking one: "C:\a" and "b" give "C:\a\b"; "" and
// "b" give "b".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

}  // namespace zarvo::platform
