// The Windows registry, read only: open a key, list its subkeys, read a text value, and find
// the user hives that are loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

// Users is HKEY_USERS: each loaded user hive is a key named by the user's SID.
enum class RegistryHive { LocalMachine, CurrentUser, Users };

// Which view of a 64-bit registry to open; Default is the process's own.
enum class RegistryView { Default, Native64, Wow32 };

// Access rights, combined with |.
enum RegistryAccess : unsigned {
  kRegistryQueryValues = 1,
  kRegistryEnumerateSubKeys = 2,
};

// An open key; closed on destruction.
// Thread-safety: one task.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The names of the direct subkeys, in the order the registry lists them.
  virtual Expected<std::vector<std::string>> subKeyNames() = 0;
  // A text value (plain or expandable, taken as stored, not expanded). NotFound when the value
  // is missing, InvalidArgument when it holds another type.
  virtual Expected<std::string> readText(const std::string& name) = 0;
};

// Thread-safety: any thread.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens hive\path with the given rights (RegistryAccess bits).
  virtual Expected<std::unique_ptr<RegistryKey>> open(RegistryHive hive, const std::string& path, unsigned access,
                                                      RegistryView view = RegistryView::Default) = 0;
  // The SIDs of the user hives loaded under HKEY_USERS (a user who is logged on, or whose hive
  // a program loaded), in the registry's order, besides the current user's own (which
  // CurrentUser is) and those of the service accounts (SYSTEM, LOCAL SERVICE, NETWORK SERVICE).
  // A service runs as SYSTEM, whose CurrentUser holds no user's software.
  virtual Expected<std::vector<std::string>> userHives() = 0;
};

// The Uninstall locations of installed software, in order: the machine's (64-bit and 32-bit
// views), the current user's, then each loaded user hive's (Registry::userHives).
struct UninstallLocation {
  RegistryHive hive;
  std::string path;
};
inline constexpr const char* kUninstallPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct UninstallLocations {
  std::vector<UninstallLocation> locations;
  // No user hive is loaded (nobody is logged on): per-user software cannot be listed.
  bool noUserHive = false;
};
UninstallLocations uninstallLocations(Registry& registry);

// This OS's registry; "not supported on this platform" where there is none.
Expected<std::unique_ptr<Registry>> newRegistry();

// The text of a raw registry string value: UTF-16LE up to the first NUL or the end (an odd last
// byte is dropped), unpaired surrogates as U+FFFD.
std::string registryTextFromBytes(const std::uint8_t* data, std::size_t size);

}  // namespace zarvo::platform
