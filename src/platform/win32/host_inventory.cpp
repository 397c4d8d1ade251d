/*
 * Gathers the Windows host inventory from two optional sources: installed programs from the
 * Uninstall registry keys and network endpoints from the IP Helper tables. applications() walks
 * each uninstall location's subkeys and reads their display values; connections() reads each of
 * the four IP tables in turn, parses its rows and turns them into text endpoints. Users, processes
 * and security return empty defaults. newHostInventorySource builds both sources and passes null
 * for either that fails to open.
 */
#include "platform/win32/host_inventory.h"

#include <cctype>

namespace zarvo::platform {
namespace {

constexpr std::uint32_t kTcpListen = 2;
constexpr std::uint32_t kTcpEstablished = 5;

std::string endpoint(IpTableKind kind, const std::string& address, std::uint16_t port) {
  return (isIpv6(kind) ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// "20240506" as "2024-05-06"; any other form is no date the report can use.
std::string installDate(const std::string& raw) {
  // Only exactly eight digits pass; "2024-5-6" or a blank value gives an empty date.
  if (raw.size() != 8) return {};
  for (char c : raw) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  }
  return raw.substr(0, 4) + "-" + raw.substr(4, 2) + "-" + raw.substr(6, 2);
}

}  // namespace

std::vector<AgentApplication> Win32HostInventory::applications() {
  std::vector<AgentApplication> out;
  if (!registry_) return out;
  for (const UninstallLocation& loc : uninstallLocations(*registry_).locations) {
    auto key = registry_->open(loc.hive, loc.path, kRegistryEnumerateSubKeys);
    if (!key) continue;
    auto names = (*key)->subKeyNames();
    if (!names) continue;
    for (const std::string& name : *names) {
      auto sub = registry_->open(loc.hive, loc.path + "\\" + name, kRegistryQueryValues);
      if (!sub) continue;
      // A value that is absent or unreadable reads as empty text.
      auto read = [&](const char* value) { return (*sub)->readText(value).value_or(""); };
      AgentApplication app;
      app.Name = read("DisplayName");
      if (app.Name.empty()) continue;
      app.Version = read("DisplayVersion");
      app.Vendor = read("Publisher");
      app.InstallDate = installDate(read("InstallDate"));
      app.Path = read("InstallLocation");
      out.push_back(std::move(app));
    }
  }
  return out;
}

std::vector<SystemUser> Win32HostInventory::users(WallTime) { return {}; }

std::vector<Process> Win32HostInventory::processes() { return {}; }

std::vector<InventoryConnection> Win32HostInventory::connections() {
  std::vector<InventoryConnection> out;
  if (!tables_) return out;
  for (const IpTableKind kind : {IpTableKind::Tcp, IpTableKind::Udp, IpTableKind::Tcp6, IpTableKind::Udp6}) {
    auto table = readIpTable(*tables_, kind);
    if (!table) continue;
    const bool tcp = isTcp(kind);
    const std::string protocol = std::string(tcp ? "tcp" : "udp") + (isIpv6(kind) ? "6" : "4");
    for (const IpTableRow& row : parseIpTable(kind, table->data(), table->size())) {
      InventoryConnection c;
      c.Protocol = protocol;
      c.LocalAddress = endpoint(kind, row.localAddress, row.localPort);
      if (tcp) {
        // Rows in any other TCP state are dropped.
        if (row.state != kTcpListen && row.state != kTcpEstablished) continue;
        c.State = row.state == kTcpListen ? "LISTEN" : "ESTABLISHED";
        c.RemoteAddress = endpoint(kind, row.remoteAddress, row.remotePort);
      } else {
        c.RemoteAddress = "*:*";
      }
      // This is a substring test on both ends; UDP rows never match it, since their remote is
      // "*:*".
      if (c.LocalAddress.find("127.0.0.1") != std::string::npos &&
          c.RemoteAddress.find("127.0.0.1") != std::string::npos) {
        continue;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

SecurityInfo Win32HostInventory::security(WallTime) { return {}; }

std::unique_ptr<HostInventorySource> newHostInventorySource(const HostInventoryDeps&) {
  auto registry = newRegistry();
  auto tables = newIpTables();
  // A source that failed to open is passed as null, so its steps return nothing.
  return std::make_unique<Win32HostInventory>(registry ? std::shared_ptr<Registry>(std::move(*registry)) : nullptr,
                                              tables ? std::shared_ptr<IpTables>(std::move(*tables)) : nullptr);
}

}  // namespace zarvo::platform
