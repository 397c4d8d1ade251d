// The Windows inventory collector: a periodic scan of installed software (the Uninstall keys of
// the machine, the current user and every loaded user hive),
// services (the service control manager, or WMI when it cannot be reached), installed patches
// and the operating system (WMI), one "state" record per item, appended per scan.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector_runtime.h"
#include "collectors/windows_config.h"
#include "collectors/windows_sources.h"
#include "core/error.h"

namespace zarvo::collectors {

// An item as read: a key is absent when its source value could not be read.
using InventoryItem = std::map<std::string, std::string>;

// "Running" for 4 ... "Unknown(%d)" outside the table.
std::string serviceStateText(std::uint32_t state);
// "Automatic" for 2 ... "Unknown(%d)" outside the table.
std::string serviceStartTypeText(std::uint32_t startType);

// Thread-safety: one scan at a time (the first in the caller's task, later ones in its own).
class WindowsInventoryCollector {
 public:
  WindowsInventoryCollector(WindowsInventoryConfig cfg, WindowsSources src, CollectorRuntime rt);

  // One scan, appended whole; nothing when ctx has already ended.
  void scan(const Context& ctx);

  // The WMI queries end with ctx or after kWmiQueryLimit each.
  std::vector<InventoryItem> softwareItems();
  Expected<std::vector<InventoryItem>> serviceItems(const Context& ctx);
  Expected<std::vector<InventoryItem>> patchItems(const Context& ctx);
  Expected<InventoryItem> osItem(const Context& ctx);

  const WindowsInventoryConfig& config() const { return cfg_; }

 private:
  Expected<std::vector<InventoryItem>> servicesFromWmi(const Context& ctx);

  WindowsInventoryConfig cfg_;
  WindowsSources src_;
  CollectorRuntime rt_;
  UserHiveNotice userHives_;
};

// Applies the defaults, logs the start line and starts the scan task on a child of ctx, which
// scans at once and then every ScanInterval; returns without waiting for a scan, so a slow WMI
// never holds the caller (the supervisor, under its lock, on the configuration sync or the
// control channel). The stop function cancels the task and waits up to 5 s for it.
Expected<StopFunction> StartWindowsInventoryCollector(const Context& ctx, WindowsInventoryConfig cfg, WindowsSources src,
                                                      CollectorRuntime rt);

}  // namespace zarvo::collectors
