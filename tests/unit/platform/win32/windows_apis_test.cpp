// The Win32 seams of the Windows collectors against the live system (Wine in CI): registry,
// service manager, WMI, IP Helper tables, and the event log as far as Wine has one: its classic
// logs open and hold nothing, and the Event Log API answers no channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "collectors/collector_runtime.h"
#include "collectors/eventlog/channel_event.h"
#include "collectors/eventlog/eventlog_collector.h"
#include "collectors/vulnerability/port_table.h"
#include "collectors/vulnerability/vulnerability_scanner.h"
#include "core/clock.h"
#include "fakes/test_support.h"
#include "platform/eventlog.h"
#include "platform/ip_tables.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/win32/win32.h"
#include "platform/wmi.h"

namespace zarvo::platform {
namespace {

// Created under HKEY_CURRENT_USER by TestKey and deleted with everything below it when TestKey is
// destroyed.
constexpr const wchar_t* kTestKey = L"Software\\ZarvoCollectorTest";

// Builds registry fixtures under kTestKey. The return codes of the Reg calls are not checked here;
// the reads in the test show whether the fixture was built.
class TestKey {
 public:
  TestKey() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~TestKey() {
    RegCloseKey(key_);
    // The handle is closed before the key and its subtree are deleted.
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
  }
  // size is in bytes. For REG_SZ the callers pass (characters + 1) × 2, so the terminator is
  // stored too.
  void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  void sub(const wchar_t* name) {
    // Creates an empty subkey and closes it at once; only its existence is listed.
    HKEY k = nullptr;
    RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegCloseKey(k);
  }

 private:
  HKEY key_ = nullptr;
};

TEST(Win32RegistryTest, ListsSubkeysAndReadsTextValuesAsStored) {
  TestKey key;
  // The emoji lies outside the Basic Multilingual Plane, so it takes two UTF-16 units and tests
  // conversion of a surrogate pair back to UTF-8.
  const std::wstring text = L"Caf\u00e9 \U0001F600";
  // text.size() counts UTF-16 units: "Café " is 5 and the emoji is 2, so 7 units plus a terminator
  // gives 16 bytes.
  key.set(L"Name", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  const std::wstring expand = L"%ProgramFiles%\\App";
  key.set(L"Path", REG_EXPAND_SZ, expand.c_str(), static_cast<DWORD>((expand.size() + 1) * 2));
  // Six bytes are three wide characters with no terminator; readText must stop at the stored size.
  key.set(L"NoNul", REG_SZ, L"abc", 6);  // stored without its terminator
  const DWORD size = 42;
  // A DWORD value, read below as text to show that a non-text type is refused with
  // InvalidArgument.
  key.set(L"Size", REG_DWORD, &size, sizeof size);
  key.sub(L"First");
  key.sub(L"Second");

  auto reg = newRegistry();
  ASSERT_TRUE(reg);
  // The key is opened with only the rights to query values and list subkeys.
  auto k = (*reg)->open(RegistryHive::CurrentUser, "Software\\ZarvoCollectorTest",
                        kRegistryQueryValues | kRegistryEnumerateSubKeys);
  ASSERT_TRUE(k) << k.error().text();
  auto names = (*k)->subKeyNames();
  ASSERT_TRUE(names);
  // Sorted because no enumeration order is assumed.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ((*k)->readText("Name").value_or("?"), "Caf\u00e9 \U0001F600");
  EXPECT_EQ((*k)->readText("Path").value_or("?"), "%ProgramFiles%\\App");  // not expanded
  EXPECT_EQ((*k)->readText("NoNul").value_or("?"), "abc");
  EXPECT_TRUE((*k)->readText("Size").error().isInvalidArgument());
  EXPECT_TRUE((*k)->readText("Missing").error().isNotFound());
  // Opening a key that does not exist fails.
  EXPECT_FALSE((*reg)->open(RegistryHive::LocalMachine, "SOFTWARE\\NoSuchKeyForZarvo", kRegistryQueryValues));
}

// A user's hive as a logon loads it: a key named by the SID under HKEY_USERS (Wine lets a test
// make one; Windows loads hives only through the profile service).
TEST(Win32RegistryTest, LoadedUserHivesAndTheirSoftware) {
  // A made-up SID standing for a logged-on user. The app is written under that hive's Uninstall
  // key.
  const std::wstring sid = L"S-1-5-21-7-7-7-1001";
  const std::wstring app = sid + L"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZarvoUserApp";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, app.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  const std::wstring name = L"Zarvo User App";
  RegSetValueExW(k, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 static_cast<DWORD>((name.size() + 1) * 2));
  RegCloseKey(k);
  HKEY classes = nullptr;
  // The "_Classes" companion key is created so the test can show that userHives leaves it out.
  RegCreateKeyExW(HKEY_USERS, (sid + L"_Classes").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes, nullptr);
  RegCloseKey(classes);

  auto reg = newRegistry();
  ASSERT_TRUE(reg);
  auto hives = (*reg)->userHives();
  ASSERT_TRUE(hives) << hives.error().text();
  // The made-up hive must be listed exactly once. The loop then checks that no "_Classes" key,
  // .DEFAULT or S-1-5-18 is listed.
  EXPECT_EQ(std::count(hives->begin(), hives->end(), win32::toUtf8(sid)), 1);
  for (const auto& h : *hives) {
    EXPECT_FALSE(h.ends_with("_Classes")) << h;
    EXPECT_NE(h, ".DEFAULT");
    EXPECT_NE(h, "S-1-5-18");
  }
  // Only the registry is given to the scanner. packages() must find the DisplayName written under
  // the made-up user's Uninstall key.
  collectors::WindowsSources src{std::shared_ptr<Registry>(std::move(*reg)), nullptr, nullptr, nullptr};
  collectors::WindowsVulnerabilityScanner scanner({}, src, {});
  const auto pkgs = scanner.packages();
  EXPECT_TRUE(std::any_of(pkgs.begin(), pkgs.end(), [](const auto& p) { return p.Name == "Zarvo User App"; }));
  // Removes both test hives. This is skipped if an assertion above ends the test first.
  RegDeleteTreeW(HKEY_USERS, sid.c_str());
  RegDeleteTreeW(HKEY_USERS, (sid + L"_Classes").c_str());
  RegDeleteKeyW(HKEY_USERS, sid.c_str());
  RegDeleteKeyW(HKEY_USERS, (sid + L"_Classes").c_str());
}

TEST(Win32ServicesTest, ListsServicesWithStatusAndConfiguration) {
  auto connector = newServiceManagerConnector();
  ASSERT_TRUE(connector);
  auto mgr = (*connector)->connect();
  ASSERT_TRUE(mgr) << mgr.error().text();
  auto names = (*mgr)->listWin32Services();
  ASSERT_TRUE(names) << names.error().text();
  ASSERT_FALSE(names->empty());
  // Services that cannot be opened are passed over. Each one that opens must report both its state
  // and its configuration, and at least one must open.
  int read = 0;
  for (const auto& name : *names) {
    auto svc = (*mgr)->open(name);
    if (!svc) continue;
    auto state = (*svc)->state();
    auto cfg = (*svc)->config();
    ASSERT_TRUE(state) << name;
    ASSERT_TRUE(cfg) << name;
    // The state must lie between SERVICE_STOPPED and SERVICE_PAUSED.
    EXPECT_GE(*state, 1u);
    EXPECT_LE(*state, 7u);
    // The start type must be no higher than SERVICE_DISABLED.
    EXPECT_LE(cfg->startType, 4u);
    ++read;
  }
  EXPECT_GT(read, 0);
  // Opening an unknown name fails instead of returning a handle.
  EXPECT_FALSE((*mgr)->open("NoSuchServiceForZarvo"));
}

// Windows Defender's services are protected: they refuse every right but the query rights, to
// SYSTEM too. Wine has neither them nor service access checks.
TEST(Win32ServicesTest, WindowsOnlyProtectedServicesAreListedWithTheirConfiguration) {
  auto connector = newServiceManagerConnector();
  ASSERT_TRUE(connector);
  auto mgr = (*connector)->connect();
  ASSERT_TRUE(mgr) << mgr.error().text();
  // Opening and reading the configuration must succeed even though this service grants only query
  // rights.
  auto svc = (*mgr)->open("WinDefend");
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_TRUE((*svc)->state());
  auto cfg = (*svc)->config();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_FALSE(cfg->binaryPath.empty());
}

TEST(Win32WmiTest, QueriesRowsOfTypedValues) {
  auto wmi = newWmi();
  ASSERT_TRUE(wmi);
  // Each row maps the listed property names to typed values; wmiText and wmiInt return nothing
  // when a value is absent or of another type.
  auto os = (*wmi)->query(Context::background(), "SELECT Caption, Version, BuildNumber, CSName FROM Win32_OperatingSystem",
                          {"Caption", "Version", "BuildNumber", "CSName"});
  ASSERT_TRUE(os) << os.error().text();
  ASSERT_FALSE(os->empty());
  EXPECT_FALSE(wmiText(os->front(), "Caption").value_or("").empty());
  EXPECT_FALSE(wmiText(os->front(), "Version").value_or("").empty());

  auto procs = (*wmi)->query(Context::background(), "SELECT ProcessID, Name FROM Win32_Process", {"ProcessID", "Name"});
  ASSERT_TRUE(procs) << procs.error().text();
  // The test finds its own process by its ID; its Name must contain the test executable's name.
  const auto self = std::find_if(procs->begin(), procs->end(), [](const WmiRow& r) {
    return wmiInt(r, "ProcessID") == static_cast<std::int64_t>(GetCurrentProcessId());
  });
  ASSERT_NE(self, procs->end());
  EXPECT_NE(wmiText(*self, "Name").value_or("").find("zarvo_unit_tests"), std::string::npos);

  auto nics = (*wmi)->query(Context::background(), "SELECT IPAddress, MACAddress FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = True",
                            {"IPAddress", "MACAddress"});
  // The adapter query only has to succeed, since a host may have no enabled adapter.
  ASSERT_TRUE(nics) << nics.error().text();
  // A property the class lacks is absent from the row, not a failure.
  auto svc = (*wmi)->query(Context::background(), "SELECT Name, PathName FROM Win32_Service", {"Name", "PathName", "NoSuchProperty"});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_FALSE(svc->empty());
  // A requested property the class lacks is simply left out of the row.
  EXPECT_FALSE(svc->front().contains("NoSuchProperty"));
  // Windows refuses an unknown class; Wine answers with no rows.
  auto unknown = (*wmi)->query(Context::background(), "SELECT Name FROM NoSuchClassForZarvo", {"Name"});
  // Either an error or no rows is accepted.
  EXPECT_TRUE(!unknown || unknown->empty());
}

TEST(Win32IpTablesTest, ReportsAPortThisProcessListensOn) {
  WSADATA wsa;
  // Winsock must be started before any socket is made; WSACleanup ends the test.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound to loopback with port 0, so the system picks a free port, which getsockname reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  auto tables = newIpTables();
  ASSERT_TRUE(tables);
  EXPECT_EQ((*tables)->size(IpTableKind::Tcp).status, 122u);
  // The host's table changes size from call to call, which the scanner's fetch allows for.
  collectors::WindowsSources src{nullptr, nullptr, nullptr, std::shared_ptr<IpTables>(std::move(*tables))};
  collectors::WindowsVulnerabilityScanner scanner({}, src, {});
  // fetchTable returns the raw table bytes, which parseIpTable turns into rows.
  auto raw = scanner.fetchTable(IpTableKind::Tcp);
  ASSERT_TRUE(raw) << raw.error().text();
  const auto rows = parseIpTable(IpTableKind::Tcp, raw->data(), raw->size());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const IpTableRow& r) {
    return r.localPort == port && r.localAddress == "127.0.0.1" && collectors::getTCPState(r.state) == "LISTEN";
  })) << "port " << port << " in " << rows.size() << " rows";
  // The UDP table only has to be fetched without error.
  EXPECT_TRUE(scanner.fetchTable(IpTableKind::Udp));

  // And one on ::1, in the IPv6 table (Wine lists the host's own IPv6 sockets there as well).
  SOCKET s6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s6, INVALID_SOCKET);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(listen(s6, 4), 0);
  len = sizeof a6;
  getsockname(s6, reinterpret_cast<sockaddr*>(&a6), &len);
  const std::uint16_t port6 = ntohs(a6.sin6_port);
  // The IPv6 table is fetched and parsed like the IPv4 one.
  auto raw6 = scanner.fetchTable(IpTableKind::Tcp6);
  ASSERT_TRUE(raw6) << raw6.error().text();
  const auto rows6 = parseIpTable(IpTableKind::Tcp6, raw6->data(), raw6->size());
  EXPECT_TRUE(std::any_of(rows6.begin(), rows6.end(), [&](const IpTableRow& r) {
    return r.localPort == port6 && r.localAddress == "::1" && collectors::getTCPState(r.state) == "LISTEN";
  })) << "port " << port6 << " in " << rows6.size() << " rows";
  // openPorts must report the IPv6 listener as TCP with family ipv6.
  const auto open = scanner.openPorts(Context::background());
  EXPECT_TRUE(std::any_of(open.begin(), open.end(), [&](const collectors::OpenPort& p) {
    return p.Port == port6 && p.Protocol == "TCP" && p.Family == "ipv6";
  }));
  // The sockets stay open until every check has run, so both ports remain listening.
  closesocket(s6);
  closesocket(s);
  WSACleanup();
}

TEST(Win32EventLogTest, EmptyLogGivesNoRecordsAndNoBookmark) {
  auto api = newEventLogApi();
  ASSERT_TRUE(api);
  // Application is a classic log, which opens under Wine as well.
  auto ch = (*api)->open("Application");
  ASSERT_TRUE(ch) << ch.error().text();
  auto count = (*ch)->recordCount();
  ASSERT_TRUE(count) << count.error().text();
  std::vector<std::uint8_t> buf(65536);
  // The read is only checked on an empty log, because on Windows Application usually holds
  // records.
  if (*count == 0) {
    EXPECT_FALSE((*ch)->read(EventLogReadMode::SequentialForwards, 0, buf).ok());
  }
  testing::TempDir dir;
  TaskRunner tasks;
  std::vector<std::string> lines;
  // A collector for Application alone, keeping its bookmarks in b.json and appending every line it
  // emits to lines.
  collectors::EventLogCollector c({{"Application"}, std::chrono::seconds(10), "winlog"}, dir.file("b.json"), **api,
                                  {&realClock(), &tasks, [&](const std::vector<std::string>& l) {
                                     lines.insert(lines.end(), l.begin(), l.end());
                                   }});
  c.pollAll(Context::background());
  // A second poll shows that nothing appears on a later round either.
  c.pollAll(Context::background());
  EXPECT_TRUE(lines.empty());
  if (*count == 0) {
    // Without records there is nothing to bookmark.
    EXPECT_TRUE(c.bookmarksForTest().empty());
  }
}

TEST(Win32EventLogTest, OnlyALogWithItsOwnKeyOpensAsAClassicLog) {
  // OpenEventLogW opens Application for any name it does not know, on Windows and under Wine.
  constexpr const wchar_t* kLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\ZarvoTestLog";
  // A log key with a source subkey, so ZarvoTestLog has a key of its own.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kLogKey) + L"\\ZarvoSource").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  auto api = newEventLogApi();
  ASSERT_TRUE(api);
  EXPECT_TRUE((*api)->open("Application"));
  EXPECT_TRUE((*api)->open("ZarvoTestLog"));
  // A channel name, an unknown log, a source path and an empty name all lack a log key of their
  // own. Each must fail as not found with the same text, and none may fall back to Application.
  for (const char* name : {"Microsoft-Windows-Sysmon/Operational", "NoSuchLog", "ZarvoTestLog\\ZarvoSource", ""}) {
    SCOPED_TRACE(name);
    auto ch = (*api)->open(name);
    ASSERT_FALSE(ch);
    EXPECT_TRUE(ch.error().isNotFound());
    EXPECT_EQ(ch.error().text(), "The specified channel could not be found.");
  }
  // Removes the test log and its source.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogKey);
}

TEST(Win32EventLogTest, ChannelThatIsNoClassicLogIsNeverReadAsApplication) {
  auto api = newEventLogApi();
  ASSERT_TRUE(api);
  // Wine has no Event Log API channels: the open fails, with the system's text alone, and no
  // call that Wine lacks is reached.
  auto ch = (*api)->openChannel("Microsoft-Windows-Sysmon/Operational");
  // When the open fails, the error text must not mention any Evt call.
  if (!ch) {
    EXPECT_EQ(ch.error().text().find("Evt"), std::string::npos) << ch.error().text();
  }
  testing::TempDir dir;
  TaskRunner tasks;
  std::vector<std::string> lines;
  testing::LogCapture logs;
  collectors::EventLogCollector c({{"Application", "Microsoft-Windows-Sysmon/Operational"}, std::chrono::seconds(10), "winlog"},
                                  dir.file("b.json"), **api, {&realClock(), &tasks, [&](const std::vector<std::string>& l) {
                                    lines.insert(lines.end(), l.begin(), l.end());
                                  }});
  c.pollAll(Context::background());
  c.pollAll(Context::background());
  EXPECT_TRUE(lines.empty());
  if (!ch) {
    // The failure is logged once per poll, so twice here, and no bookmark is kept for the channel.
    EXPECT_EQ(logs.count("eventlog: cannot open Microsoft-Windows-Sysmon/Operational: " + ch.error().text()), 2);
    EXPECT_FALSE(c.bookmarksForTest().contains("Microsoft-Windows-Sysmon/Operational"));
  }
  // No poll may have fallen back to the classic API for the channel.
  EXPECT_FALSE(logs.contains("OpenEventLogW"));
}

// Wine's Event Log API answers no channel; on Windows, Application is one too.
TEST(Win32EventLogTest, WindowsOnlyApplicationReadsThroughTheEventLogApi) {
  auto api = newEventLogApi();
  ASSERT_TRUE(api);
  auto ch = (*api)->openChannel("Application");
  ASSERT_TRUE(ch) << ch.error().text();
  auto info = (*ch)->info();
  ASSERT_TRUE(info) << info.error().text();
  // Two events are needed to test seeking from one to the next.
  if (info->recordCount < 2) GTEST_SKIP() << "Application holds fewer than two events";
  // The events come back as XML. The first must be the oldest record, and the second must have a
  // higher ID.
  auto batch = (*ch)->next(2);
  ASSERT_TRUE(batch.ok()) << batch.error->text();
  ASSERT_EQ(batch.events.size(), 2u);
  auto first = collectors::parseChannelEventXml(batch.events[0]);
  auto second = collectors::parseChannelEventXml(batch.events[1]);
  ASSERT_TRUE(first && second) << batch.events[0];
  EXPECT_EQ(first->recordId, info->oldestRecord);
  EXPECT_GT(second->recordId, first->recordId);
  // Seeking past the first record makes the next read return the second.
  ASSERT_TRUE((*ch)->seekAfter(first->recordId));
  auto again = (*ch)->next(1);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_EQ(collectors::parseChannelEventXml(again.events[0])->recordId, second->recordId);
}

}  // namespace
}  // namespace zarvo::platform
