// The Windows build's inventory source: the Uninstall keys (the machine's, the current user's
// and every loaded user hive's) and the IP Helper tables. It starts no program.
#pragma once

#include <memory>

#include "platform/host_inventory.h"
#include "platform/ip_tables.h"
#include "platform/registry.h"

namespace zarvo::platform {

// Thread-safety: one task.
class Win32HostInventory final : public HostInventorySource {
 public:
  // Either may be null: its steps then give nothing.
  Win32HostInventory(std::shared_ptr<Registry> registry, std::shared_ptr<IpTables> tables)
      : registry_(std::move(registry)), tables_(std::move(tables)) {}
  // Name from DisplayName (entries without one are skipped), Version from DisplayVersion,
  // Vendor from Publisher, InstallDate from an InstallDate of eight digits (yyyymmdd, written
  // year-month-day), Path from InstallLocation.
  std::vector<AgentApplication> applications() override;
  // No source: nothing.
  std::vector<SystemUser> users(WallTime now) override;
  std::vector<Process> processes() override;
  // TCP connections established or listening, and UDP endpoints, IPv4 then IPv6: protocol
  // "tcp4", "udp4", "tcp6" or "udp6", addresses as "10.0.0.5:443" or "[::1]:443" (a UDP
  // endpoint's remote "*:*"), the TCP state "ESTABLISHED" or "LISTEN". A connection whose two
  // ends are both on 127.0.0.1 is left out, as the report leaves it out.
  std::vector<InventoryConnection> connections() override;
  // No source: the defaults (no firewall, no antivirus, no updates counted).
  SecurityInfo security(WallTime now) override;

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<IpTables> tables_;
};

}  // namespace zarvo::platform
