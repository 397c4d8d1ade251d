// Facts fixed by the build target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::platform {

// The operating system and processor words of this build: "windows"/"linux", "amd64".
std::string_view buildOs();
std::string_view buildArch();

// The data folder of this build: C:\ProgramData\ZARVO-Brevanter on Windows,
// /var/lib/zarvo-brevanter on Linux.
std::string defaultDataDir();

// Where the host's owner keeps the remote-work policy: policy.json in the data folder on Windows
// (whose access list only administrators can change), /etc/zarvo-brevanter/policy.json on Linux.
std::string defaultPolicyFile();

// The POSIX programs and files that the host probes and the key derivation consult where they
// exist. All empty on Windows: there such a path resolves against the current drive's root,
// where any user can create it (a planted "C:\usr\bin\sw_vers.exe" would run with the agent's
// rights, a planted machine id would change the key derivation), so that build neither runs
// nor reads them and takes the paths meant for their absence.
struct PosixHostPaths {
  std::string swVers;                       // "/usr/bin/sw_vers"
  std::string osRelease;                    // "/etc/os-release"
  std::string ps;                           // "/bin/ps"
  std::string df;                           // "/bin/df"
  std::vector<std::string> machineIdFiles;  // "/etc/machine-id", "/var/lib/dbus/machine-id"
  std::string fallbackAgentIdFile;          // "/var/lib/zarvo-brevanter/agent.id"
};
const PosixHostPaths& posixHostPaths();

// The home folder of the account the agent runs as by default, for when HOME is unset: /root on
// Linux; on Windows the LocalSystem profile, which only administrators can write (a folder at the
// drive's root, such as \\root, could be made by any user).
std::string defaultHomeDir();

// dir joined with name by this platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace zarvo::platform
