// The Windows facilities the inventory collector and the vulnerability scanner read, shared by
// the collector and its task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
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

// Each WMI query of a scan ends after this long: a provider that stops answering would
// otherwise hold the scan, and its collector, for ever.
inline constexpr Duration kWmiQueryLimit = std::chrono::seconds(30);

// One query under the collector's context and kWmiQueryLimit on the collector's clock. A query
// that runs out of time fails with "WMI query timed out after 30s: <wql>" (DeadlineExceeded).
Expected<std::vector<platform::WmiRow>> queryWmi(platform::Wmi& wmi, const Context& ctx, Clock& clock,
                                                 const std::string& wql, const std::vector<std::string>& properties);

// The Uninstall locations both scans visit: platform::uninstallLocations.
using platform::UninstallLocation;
using platform::UninstallLocations;
using platform::uninstallLocations;

// Says once, until a user hive is seen again, that per-user software is missing from a scan.
// Thread-safety: one task (the scan's).
class UserHiveNotice {
 public:
  void afterScan(const UninstallLocations& seen, const char* collector);

 private:
  bool said_ = false;
};

}  // namespace zarvo::collectors
