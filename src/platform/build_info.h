// Facts fixed by the build target.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::platform {

// The operating system and processor words of this build: "windows"/"linux", "amd64".
std::string_view buildOs();
std::string_view buildArch();

// The data folder of this build: C:\ProgramData\ZARVO-Brevanter on Windows,
// /var/lib/zarvo-brevanter on Linux.
std::string defaultDataDir();

// The home folder of the account the agent runs as by default, for when HOME is unset: /root on
// Linux; on Windows the LocalSystem profile, which only administrators can write (a folder at the
// drive's root, such as \\root, could be made by any user).
std::string defaultHomeDir();

// dir joined with name by this platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace zarvo::platform
