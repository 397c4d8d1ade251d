// The Windows facilities the inventory collector and the vulnerability scanner read, shared by
// the collector and its task.
#pragma once

#include <memory>

#include "platform/ip_tables.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/wmi.h"

namespace zarvo::collectors {

struct WindowsSources {
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::ServiceManagerConnector> services;  // inventory only
  std::shared_ptr<platform::Wmi> wmi;
  std::shared_ptr<platform::IpTables> ipTables;  // vulnerability scanner only
};

// The Uninstall locations both scans visit, in order.
struct UninstallLocation {
  platform::RegistryHive hive;
  const char* path;
};
inline constexpr UninstallLocation kUninstallLocations[] = {
    {platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {platform::RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {platform::RegistryHive::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

}  // namespace zarvo::collectors
