// The Windows build's source of the system inventory report: the Uninstall keys and the IP
// Helper tables, no program. With scripted registry and tables for the mapping rules, and
// against the live system (Wine in CI) with an entry and a listener of the test's own.
#include "platform/win32/host_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_windows.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {
namespace {

// Four Uninstall keys, three under the machine hive and one under a user's, give three
// applications, with the user hive's last; InstallDate is rewritten only from the eight-digit
// form, so "20240506" becomes "2024-05-06" and "5/6/2024" becomes empty.
TEST(Win32HostInventory, ApplicationsFromTheUninstallKeysOfMachineAndUsers) {
  auto registry = std::make_shared<testing::FakeRegistry>();
  registry->addUninstall(RegistryHive::LocalMachine, kUninstallPath, "A",
                         {{"DisplayName", "Alpha"}, {"DisplayVersion", "1.2"}, {"Publisher", "Acme"},
                          {"InstallDate", "20240506"}, {"InstallLocation", "C:\\Program Files\\Alpha"}});
  registry->addUninstall(RegistryHive::LocalMachine, kUninstallPath, "B", {{"DisplayName", "Beta"}, {"InstallDate", "5/6/2024"}});
  registry->addUninstall(RegistryHive::LocalMachine, kUninstallPath, "Hidden", {{"DisplayVersion", "9"}});
  registry->addUninstall(RegistryHive::Users, "S-1-5-21-1-2-3-1001\\" + std::string(kUninstallPath), "Slack",
                         {{"DisplayName", "Slack"}});
  // The key under Users sits below this SID's path, so it is found only because the SID is listed
  // as a loaded hive.
  registry->loadedUserHives = {"S-1-5-21-1-2-3-1001"};
  // No IP tables are given, since only the registry is read here.
  Win32HostInventory source(registry, nullptr);
  const auto apps = source.applications();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].Name, "Alpha");
  EXPECT_EQ(apps[0].Version, "1.2");
  EXPECT_EQ(apps[0].Vendor, "Acme");
  EXPECT_EQ(apps[0].InstallDate, "2024-05-06");
  EXPECT_EQ(apps[0].Path, "C:\\Program Files\\Alpha");
  EXPECT_EQ(apps[1].InstallDate, "") << "a date of another form is left out";
  EXPECT_EQ(apps[2].Name, "Slack");
  // This source gives no users or processes, and its security facts stay at their defaults: no
  // antivirus and an empty name.
  EXPECT_TRUE(source.users(WallTime{}).empty());
  EXPECT_TRUE(source.processes().empty());
  const SecurityInfo s = source.security(WallTime{});
  EXPECT_FALSE(s.AntivirusInstalled);
  EXPECT_EQ(s.AntivirusName, "");
}

// The expected rows show which TCP rows are kept: state 2 reads as LISTEN and 5 as ESTABLISHED,
// while the TIME_WAIT row and the loopback-to-loopback row are left out. Families come in the
// order tcp4, udp4, tcp6, udp6.
TEST(Win32HostInventory, ConnectionsFromTheTablesOfBothFamilies) {
  auto tables = std::make_shared<testing::FakeIpTables>();
  tables->tcp = testing::ipTableBytes(IpTableKind::Tcp, {{2, "0.0.0.0", 445, "0.0.0.0", 0, 4},
                                                         {5, "10.0.0.5", 50000, "17.1.2.3", 443, 9},
                                                         {11, "10.0.0.5", 50001, "17.1.2.3", 443, 9},  // TIME_WAIT
                                                         {5, "127.0.0.1", 50002, "127.0.0.1", 8080, 9}});
  // A UDP row has no remote end, so it reads as "*:*" with an empty state.
  tables->udp = testing::ipTableBytes(IpTableKind::Udp, {{0, "0.0.0.0", 53, "", 0, 7}});
  // An empty IPv6 address reads as "[::]", and the all-but-last-zero address on the next line
  // reads as "[::1]".
  tables->tcp6 = testing::ipTableBytes(IpTableKind::Tcp6, {{2, "", 3389, "", 0, 4}});
  tables->udp6 = testing::ipTableBytes(IpTableKind::Udp6, {{0, "00000000000000000000000000000001", 5353, "", 0, 7}});
  Win32HostInventory source(nullptr, tables);
  std::vector<std::vector<std::string>> got;
  for (const auto& c : source.connections()) got.push_back({c.Protocol, c.LocalAddress, c.RemoteAddress, c.State});
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"tcp4", "0.0.0.0:445", "0.0.0.0:0", "LISTEN"},
                                                       {"tcp4", "10.0.0.5:50000", "17.1.2.3:443", "ESTABLISHED"},
                                                       {"udp4", "0.0.0.0:53", "*:*", ""},
                                                       {"tcp6", "[::]:3389", "[::]:0", "LISTEN"},
                                                       {"udp6", "[::1]:5353", "*:*", ""}}));
}

// Adds a real Uninstall key with a DisplayName under the machine hive for the live test, and
// deletes it again when the object goes out of scope.
class Uninstall {
 public:
  Uninstall() {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    const std::wstring name = L"Zarvo Report Probe";
    // The size is in bytes and includes the terminating null: "Zarvo Report Probe" has 18
    // characters, so (18 + 1) * 2 = 38 bytes.
    RegSetValueExW(key_, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>((name.size() + 1) * 2));
  }
  ~Uninstall() {
    // The handle is closed before the key is deleted.
    RegCloseKey(key_);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  }

 private:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZarvoReportProbe";
  HKEY key_ = nullptr;
};

// Runs the production source against the real registry and sockets. It must find the probe key and
// a listener of its own, without ever calling runTool.
TEST(Win32HostInventory, TheLiveSystemsEntryAndListenerAndNoProgramRun) {
  Uninstall entry;
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // sin_port stays zero, so bind takes any free port, and getsockname then reads back which port
  // it got.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string listener = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  int programs = 0;
  HostInventoryDeps deps;
  // Counts every program the source would start; the last check needs zero.
  deps.runTool = [&](const std::string&, const std::vector<std::string>&) {
    ++programs;
    return ToolOutput{};
  };
  auto source = newHostInventorySource(deps);
  const auto apps = source->applications();
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [](const auto& x) { return x.Name == "Zarvo Report Probe"; }));
  const auto conns = source->connections();
  EXPECT_TRUE(std::any_of(conns.begin(), conns.end(), [&](const InventoryConnection& c) {
    return c.Protocol == "tcp4" && c.LocalAddress == listener && c.State == "LISTEN";
  })) << listener << " in " << conns.size() << " connections";
  (void)source->users(WallTime{});
  (void)source->processes();
  (void)source->security(WallTime{});
  // The results of users, processes and security are not checked above; those calls are made only
  // so that any program they ran would be counted here.
  EXPECT_EQ(programs, 0);
  closesocket(s);
  WSACleanup();
}

}  // namespace
}  // namespace zarvo::platform
