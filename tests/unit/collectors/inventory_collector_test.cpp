/*
 * Tests the Windows inventory collector against fake registry, service manager and WMI sources,
 * driven by a fake clock. The fixture sets up uninstall keys, services and WMI answers.
 * `runtime()` collects each batch of appended lines under a mutex, and `records` / `ofAction`
 * parse them back. The tests cover: one scan's record order and fields, reading loaded user hives,
 * falling back to WMI when the service manager fails, the interval loop started by
 * `StartWindowsInventoryCollector` and ended by its stop function, a WMI query that never answers,
 * and the service text tables.
 */
#include "collectors/windows_inventory/inventory_collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_clock.h"
#include "fakes/fake_windows.h"
#include "fakes/test_support.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;
using platform::RegistryHive;
using platform::WmiRow;

// FakeWmi looks up its answers by these exact query texts, so each must match the collector's
// query character for character.
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kServicesWql = "SELECT Name, DisplayName, State, StartMode, PathName FROM Win32_Service";
constexpr const char* kPatchesWql = "SELECT HotFixID, Description, InstalledOn, CSName FROM Win32_QuickFixEngineering";
constexpr const char* kOsWql = "SELECT Caption, Version, CSName FROM Win32_OperatingSystem";

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() {
    // App64 has every field. NoName lacks DisplayName and must be skipped. UserApp lives in
    // CurrentUser. Odd has an empty DisplayName and a DisplayVersion of another value type.
    registry_->addUninstall(RegistryHive::LocalMachine, kUninstall, "App64",
                            {{"DisplayName", "App 64"}, {"DisplayVersion", "1.2"}, {"Publisher", "Acme"},
                             {"InstallDate", "20240506"}, {"UninstallString", "MsiExec.exe /X{1}"}});
    registry_->addUninstall(RegistryHive::LocalMachine, kUninstall, "NoName", {{"DisplayVersion", "9"}});
    registry_->addUninstall(RegistryHive::CurrentUser, kUninstall, "UserApp", {{"DisplayName", "User App"}});
    auto& odd = registry_->key(RegistryHive::LocalMachine, std::string(kUninstall) + "\\Odd");
    odd.texts = {{"DisplayName", ""}};
    odd.otherTypes = {"DisplayVersion"};
    platform::CatalogServiceConfig cfg{"Windows Update", "C:\\Windows\\system32\\svchost.exe -k netsvcs", 3};
    // Service wuauserv has state 4 and start type 3, giving Running and Manual. Service odd fails
    // its configuration query and shows state 8 as Unknown(8). Service locked, the entry marked
    // false, must not appear.
    services_->services = {{"wuauserv", 4u, cfg, true},
                           {"odd", 8u, fail(Error::permissionDenied("QueryServiceConfigW: Access denied.")), true},
                           {"locked", 1u, cfg, false}};
    wmi_->answers[kServicesWql] = std::vector<WmiRow>{
        {{"Name", std::string("Spooler")}, {"DisplayName", std::string("Print Spooler")},
         {"State", std::string("Running")}, {"StartMode", std::string("Auto")}}};
    // KB1's WMI time carries an offset of +120 minutes, written as +02:00. KB2 has a day-first
    // date and an empty description. KB3 has neither a description nor a readable date.
    wmi_->answers[kPatchesWql] = std::vector<WmiRow>{
        {{"HotFixID", std::string("KB1")}, {"Description", std::string("Update")},
         {"InstalledOn", platform::WmiDateTime{"20240506070809.000000+120"}}, {"CSName", std::string("HOST")}},
        {{"HotFixID", std::string("KB2")}, {"Description", std::string("")}, {"InstalledOn", std::string("22/2/2022")}},
        {{"HotFixID", std::string("KB3")}, {"InstalledOn", std::string("sometime")}}};
    wmi_->answers[kOsWql] = std::vector<WmiRow>{{{"Caption", std::string("Microsoft Windows 10 Pro")},
                                                 {"Version", std::string("10.0.19045")},
                                                 {"CSName", std::string("HOST")}}};
  }

  CollectorRuntime runtime() {
    // Appends may arrive from the collector's own task, so access is guarded by mu_. Each call
    // adds one entry to appends_, which equals one scan's batch.
    return {&clock_, &tasks_, [this](const std::vector<std::string>& lines) {
              std::lock_guard lock(mu_);
              appends_.push_back(lines);
            }};
  }
  WindowsSources sources() { return {registry_, services_, wmi_, nullptr}; }
  // Returns the parsed lines of the given batch, or nothing if that batch has not been appended
  // yet.
  std::vector<nlohmann::json> records(std::size_t append = 0) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    if (append < appends_.size()) {
      for (const auto& l : appends_[append]) out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }
  // Looks only at the first batch.
  std::vector<nlohmann::json> ofAction(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r["event.action"] == action) out.push_back(r);
    }
    return out;
  }

  testing::FakeClock clock_;
  TaskRunner tasks_;
  std::shared_ptr<testing::FakeRegistry> registry_ = std::make_shared<testing::FakeRegistry>();
  std::shared_ptr<testing::FakeServiceManagerConnector> services_ = std::make_shared<testing::FakeServiceManagerConnector>();
  std::shared_ptr<testing::FakeWmi> wmi_ = std::make_shared<testing::FakeWmi>();
  std::mutex mu_;
  std::vector<std::vector<std::string>> appends_;
};

TEST_F(InventoryTest, OneScanWritesEveryKindInOrderWithOneTimestamp) {
  WindowsInventoryCollector c({15min, "host", true, true, true, true}, sources(), runtime());
  testing::LogCapture logs;
  c.scan(Context::background());
  const auto all = records();
  // Three software entries (NoName is skipped), two services (locked is skipped), three patches
  // and one OS record, nine in all as the log line reports.
  ASSERT_EQ(all.size(), 3u + 2u + 3u + 1u);
  EXPECT_TRUE(logs.contains("windows inventory: collected 9 inventory items"));
  std::vector<std::string> actions;
  for (const auto& r : all) {
    actions.push_back(r["event.action"]);
    // Every record of a scan carries the first record's timestamp, so a scan stamps its records
    // once.
    EXPECT_EQ(r["@timestamp"], all[0]["@timestamp"]);
    EXPECT_EQ(r["event.kind"], "state");
    EXPECT_EQ(r["event.category"], "host");
    EXPECT_EQ(r["event.module"], "windows_inventory");
    EXPECT_EQ(r["dataset"], "host");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"inventory_software", "inventory_software", "inventory_software",
                                               "inventory_service", "inventory_service", "inventory_patch",
                                               "inventory_patch", "inventory_patch", "inventory_os"}));
  // Software: the entry without DisplayName is skipped; an empty DisplayName counts; a value of
  // another type reads as absent, so null.
  EXPECT_EQ(all[0]["software.name"], "App 64");
  EXPECT_EQ(all[0]["software.vendor"], "Acme");
  EXPECT_EQ(all[0]["software.uninstall_string"], "MsiExec.exe /X{1}");
  EXPECT_FALSE(all[0].contains("registry_key"));
  EXPECT_EQ(all[1]["software.name"], "");
  EXPECT_TRUE(all[1]["software.version"].is_null());
  EXPECT_EQ(all[2]["software.name"], "User App");
  EXPECT_TRUE(all[2]["software.version"].is_null());
  // Services from the manager: a locked one is skipped, an unreadable configuration leaves the name.
  EXPECT_EQ(all[3]["service.name"], "wuauserv");
  EXPECT_EQ(all[3]["service.display_name"], "Windows Update");
  EXPECT_EQ(all[3]["service.state"], "Running");
  EXPECT_EQ(all[3]["service.start_mode"], "Manual");
  EXPECT_EQ(all[3]["service.executable.path"], "C:\\Windows\\system32\\svchost.exe -k netsvcs");
  EXPECT_EQ(all[4]["service.display_name"], "odd");
  EXPECT_EQ(all[4]["service.state"], "Unknown(8)");
  EXPECT_TRUE(all[4]["service.start_mode"].is_null());
  EXPECT_TRUE(all[4]["service.executable.path"].is_null());
  // Patches: the WMI form keeps its offset, Wine's day-first date is read, other text is no date.
  EXPECT_EQ(all[5]["host.patch.installed_on"], "2024-05-06T07:08:09+02:00");
  EXPECT_EQ(all[6]["host.patch.installed_on"], "2022-02-22T00:00:00Z");
  EXPECT_TRUE(all[7]["host.patch.installed_on"].is_null());
  EXPECT_TRUE(all[7]["host.patch.description"].is_null());
  EXPECT_FALSE(all[5].contains("hostname"));
  EXPECT_EQ(all[8]["host.os.name"], "Microsoft Windows 10 Pro");
  EXPECT_EQ(all[8]["host.hostname"], "HOST");
}

// The service runs as SYSTEM, whose HKEY_CURRENT_USER holds no user's software: each loaded
// user hive is read as well, and a scan with none loaded says so, once until one is seen again.
TEST_F(InventoryTest, SoftwareOfEveryLoadedUserHive) {
  const std::string alice = "S-1-5-21-1-2-3-1001", bob = "S-1-5-21-1-2-3-1002";
  registry_->addUninstall(RegistryHive::Users, alice + "\\" + kUninstall, "Slack", {{"DisplayName", "Slack"}});
  registry_->addUninstall(RegistryHive::Users, bob + "\\" + kUninstall, "Code",
                          {{"DisplayName", "VS Code"}, {"DisplayVersion", "1.90"}});
  registry_->loadedUserHives = {alice, bob};
  WindowsInventoryCollector c({15min, "host", true, false, false, false}, sources(), runtime());
  testing::LogCapture logs;
  std::vector<std::string> names;
  // Items come from LocalMachine, then CurrentUser, then each loaded user hive in the order
  // listed.
  for (const auto& item : c.softwareItems()) names.push_back(item.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"App 64", "", "User App", "Slack", "VS Code"}));
  EXPECT_EQ(logs.count("no user registry hive is loaded"), 0);

  registry_->loadedUserHives = {};
  // Three scans with no hive loaded produce one log line. The scan with alice loaded resets this,
  // so the next empty scan logs again, for a count of two.
  for (int i = 0; i < 3; ++i) c.scan(Context::background());
  EXPECT_EQ(logs.count("windows inventory: no user registry hive is loaded; software installed for one user is "
                       "listed only while that user is logged on"),
            1);
  registry_->loadedUserHives = {alice};
  c.scan(Context::background());
  registry_->loadedUserHives = {};
  c.scan(Context::background());
  EXPECT_EQ(logs.count("no user registry hive is loaded"), 2);
}

TEST_F(InventoryTest, ServicesComeFromWmiWhenTheManagerRefusesAndFailuresAreLogged) {
  // The connection error sends the service listing to WMI's Spooler row. That row lacks PathName,
  // which is why the path is null.
  services_->connectError = Error::permissionDenied("OpenSCManagerW: Access denied.");
  wmi_->answers[kPatchesWql] = fail(Error::unavailable("IWbemServices::ExecQuery: 0x80041010"));
  // An empty row set is an error for the OS kind, not a missing record.
  wmi_->answers[kOsWql] = std::vector<WmiRow>{};
  WindowsInventoryCollector c({15min, "host", false, true, true, true}, sources(), runtime());
  testing::LogCapture logs;
  c.scan(Context::background());
  const auto svc = ofAction("inventory_service");
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_EQ(svc[0]["service.start_mode"], "Auto");  // WMI's own word
  EXPECT_TRUE(svc[0]["service.executable.path"].is_null());  // Wine's Win32_Service has no PathName
  EXPECT_TRUE(logs.contains("windows inventory: patches collection error: IWbemServices::ExecQuery: 0x80041010"));
  EXPECT_TRUE(logs.contains("windows inventory: OS info collection error: no OS information found"));
  EXPECT_TRUE(ofAction("inventory_software").empty());

  // The manager lists nothing: WMI again, and a WMI failure is the services error.
  services_->connectError.reset();
  services_->listError = Error::unavailable("EnumServicesStatusExW: Access denied.");
  // With no answer configured, the fake's services query fails, and that failure is logged as the
  // services error.
  wmi_->answers.erase(kServicesWql);
  c.scan(Context::background());
  EXPECT_TRUE(logs.contains("windows inventory: services collection error: IWbemServices::ExecQuery: 0x80041017"));
}

TEST_F(InventoryTest, StartScansFirstOnItsOwnTaskThenOnTheIntervalUntilStopped) {
  testing::LogCapture logs;
  // Every flag off and no interval: all four kinds, every 15 minutes.
  auto stop = StartWindowsInventoryCollector(Context::background(), {0s, "", false, false, false, false}, sources(),
                                             runtime());
  ASSERT_TRUE(stop);
  EXPECT_TRUE(logs.contains("windows inventory collector starting dataset=host interval=15m0s"));
  // The task scans before its first sleep, so one sleep call means the first batch is in.
  ASSERT_TRUE(clock_.waitForSleepCalls(1));  // the first scan is done once the task sleeps
  EXPECT_EQ(records(0).size(), 9u);
  EXPECT_EQ(clock_.sleepHistory().back(), 15min);
  clock_.advance(15min);
  ASSERT_TRUE(clock_.waitForSleepCalls(2));
  EXPECT_EQ(records(1).size(), 9u);
  (*stop)();
  // After the stop, advancing the clock adds no third batch.
  clock_.advance(15min);
  std::lock_guard lock(mu_);
  EXPECT_EQ(appends_.size(), 2u);
}

// A wedged WMI provider: the start returns at once (the supervisor calls it under its lock, on
// the configuration sync or the control channel's read loop), the query ends after its limit as
// an error of this collector, and a stop ends a query still waiting.
TEST_F(InventoryTest, AWmiQueryThatNeverAnswersHoldsNothingButItsOwnScan) {
  // Only the OS query hangs. The other eight records are appended once that query reaches
  // kWmiQueryLimit, 30s per the log.
  wmi_->hangs = {kOsWql};
  testing::LogCapture logs;
  auto stop = StartWindowsInventoryCollector(Context::background(), {15min, "host", true, true, true, true}, sources(),
                                             runtime());
  ASSERT_TRUE(stop);
  ASSERT_TRUE(wmi_->waitForHanging(1));
  // Nothing is appended while the query waits, because the scan appends all its kinds together.
  EXPECT_TRUE(records(0).empty());
  clock_.advance(kWmiQueryLimit);
  ASSERT_TRUE(clock_.waitForSleepCalls(1));
  EXPECT_TRUE(logs.contains("windows inventory: OS info collection error: WMI query timed out after 30s: " +
                            std::string(kOsWql)));
  EXPECT_EQ(records(0).size(), 8u) << "the other kinds are appended";

  clock_.advance(15min);
  ASSERT_TRUE(wmi_->waitForHanging(2));
  (*stop)();  // returns: it ended the waiting query, since no time passes on the clock meanwhile
  EXPECT_EQ(records(1).size(), 8u);
}

// Known codes map to words; any other value is written as Unknown(n) with its number.
TEST(ServiceTexts, StateAndStartType) {
  EXPECT_EQ(serviceStateText(1), "Stopped");
  EXPECT_EQ(serviceStateText(7), "Paused");
  EXPECT_EQ(serviceStateText(0), "Unknown(0)");
  EXPECT_EQ(serviceStartTypeText(0), "Boot");
  EXPECT_EQ(serviceStartTypeText(2), "Automatic");
  EXPECT_EQ(serviceStartTypeText(4), "Disabled");
  EXPECT_EQ(serviceStartTypeText(5), "Unknown(5)");
}

}  // namespace
}  // namespace zarvo::collectors
