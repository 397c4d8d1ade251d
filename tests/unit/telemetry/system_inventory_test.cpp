// The system inventory report as every OS assembles it: the order and cuts of the lists, the
// document's keys and omissions, the send, and the loop. What each OS's source finds is tested
// with the source (platform/posix, platform/win32).
#include "telemetry/system_inventory.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json_writer.h"
#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"

namespace zarvo::telemetry {
namespace {

using testing::FakeClock;
using testing::ScopedEnv;

// A source that answers what the test put in it.
struct FakeSource final : platform::HostInventorySource {
  std::vector<AgentApplication> apps;
  std::vector<SystemUser> userList;
  std::vector<Process> procs;
  std::vector<InventoryConnection> conns;
  SecurityInfo sec;
  std::vector<AgentApplication> applications() override { return apps; }
  std::vector<SystemUser> users(WallTime) override { return userList; }
  std::vector<Process> processes() override { return procs; }
  std::vector<InventoryConnection> connections() override { return conns; }
  SecurityInfo security(WallTime) override { return sec; }
};

// Walks the object's top-level keys in their stored order, which ordered_json keeps as inserted,
// so the tests can check the exact order in which the document writes its keys.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(CollectSystemInventory, ListsInTheReportsOrderAndCutToSize) {
  FakeClock clock;
  FakeSource src;
  // The same name and version from two places appear once (the first found); names in byte order.
  src.apps = {{"Editor", "2.1", "Example", "2024-05-06", "/Applications/Editor.app"},
              {"Beta", "1", "", "", ""},
              {"Editor", "2.1", "Homebrew", "", ""},
              {"Editor", "2.2", "Homebrew", "", ""}};
  // CPU values run 0 to 14 twice, so the top 20 are the pairs 14 down to 5 (10 values, two each);
  // p14 comes before p29 because ties keep their input order, and the last kept CPU is 5.
  for (int i = 0; i < 30; ++i) src.procs.push_back({i + 1, "p" + std::to_string(i), double(i % 15), 0, "u"});
  // 150 connections are cut to the first 100 in source order, so the last kept is "*.99".
  for (int i = 0; i < 150; ++i) src.conns.push_back({"udp4", "*." + std::to_string(i), "*.*", "", ""});
  const SystemInventory inv = collectSystemInventory(src, clock, "a1");

  ASSERT_EQ(inv.InstalledApplications.size(), 3u);
  EXPECT_EQ(inv.InstalledApplications[0].Name, "Beta");
  EXPECT_EQ(inv.InstalledApplications[1].Vendor, "Example");
  EXPECT_EQ(inv.InstalledApplications[2].Version, "2.2");
  ASSERT_EQ(inv.RunningProcesses.size(), 20u);
  EXPECT_EQ(inv.RunningProcesses.front().Name, "p14") << "the busiest first; ties keep their order";
  EXPECT_EQ(inv.RunningProcesses[1].Name, "p29");
  EXPECT_EQ(inv.RunningProcesses.back().CPU, 5.0);
  ASSERT_EQ(inv.NetworkConnections.size(), 100u);
  EXPECT_EQ(inv.NetworkConnections.back().LocalAddress, "*.99");
}

TEST(CollectSystemInventory, DocumentOrderAndOmissions) {
  FakeClock clock;
  FakeSource src;
  {
    // With no tenant and an empty agent id, neither "agent.id" nor "tenant_id" appears in the key
    // list below.
    ScopedEnv tenant("TENANT_ID", std::nullopt);
    // 1715000000 s plus 250 ms is written with trailing zeros trimmed, so the fraction becomes
    // ".25", followed by "Z".
    clock.setWall(WallTime(std::chrono::seconds(1715000000)) + std::chrono::milliseconds(250));
    const auto doc = toJson(collectSystemInventory(src, clock, ""));
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"@timestamp", "dataset", "event.kind", "event.category",
                                                   "installed_applications", "system_users", "running_processes",
                                                   "network_connections", "security_info"}));
    EXPECT_EQ(doc["@timestamp"], "2024-05-06T12:53:20.25Z");
    auto text = zarvo::toJson(doc);
    ASSERT_TRUE(text);
    // Empty lists are still written, as [], in the same order as the keys.
    EXPECT_NE(text->find(R"("installed_applications":[],"system_users":[],"running_processes":[],"network_connections":[])"),
              std::string::npos)
        << *text;
    EXPECT_EQ(keys(doc["security_info"]), (std::vector<std::string>{"firewall_enabled", "antivirus_installed",
                                                                    "updates_pending"}));
  }
  // Set for the rest of the test, so the second document gets "tenant_id" as its last key.
  ScopedEnv tenant("TENANT_ID", "t-9");
  SystemInventory inv = collectSystemInventory(src, clock, "a1");
  // Some empty fields stay as keys, such as version, remote_address and state, while others drop
  // out, so each list has its own fixed set of kept keys.
  inv.InstalledApplications = {{"A", "", "", "", ""}};
  inv.SystemUsers = {{"u", "", "", false, 501, ""}};
  inv.NetworkConnections = {{"udp4", "*.1", "", "", ""}};
  inv.Security = {false, true, "macOS XProtect", "2024-05-05T14:53:20+02:00", 0, false, true};
  const auto doc = toJson(inv);
  EXPECT_EQ(doc["agent.id"], "a1");
  EXPECT_EQ(keys(doc).back(), "tenant_id");
  EXPECT_EQ(keys(doc["installed_applications"][0]), (std::vector<std::string>{"name", "version"}));
  EXPECT_EQ(keys(doc["system_users"][0]), (std::vector<std::string>{"username", "is_admin", "uid"}));
  EXPECT_EQ(keys(doc["network_connections"][0]),
            (std::vector<std::string>{"protocol", "local_address", "remote_address", "state"}));
  EXPECT_EQ(keys(doc["security_info"]), (std::vector<std::string>{"firewall_enabled", "antivirus_installed",
                                                                  "antivirus_name", "last_scan", "updates_pending",
                                                                  "sip_enabled"}));
}

TEST(SendSystemInventory, PostsTheDocumentAndReportsFailedStatuses) {
  const std::string bigBody(200 * 1024, 'x');
  int status = 201;
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    return testing::ServerAction{testing::sizedResponse(status, status == 500 ? bigBody : "{}")};
  });
  FakeClock clock;
  FakeSource src;
  platform::HttpClientConfig cfg;
  auto http = platform::newHTTPClient(cfg);
  InventoryUpload up{http.get(), server.url("/api/v1//"), [] { return std::string("zk-token"); }};

  ASSERT_TRUE(SendSystemInventory(src, clock, up, "a1"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/ingest/a1/inventory");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer zk-token");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "zk-token");
  const auto doc = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(doc["agent.id"], "a1");
  EXPECT_EQ(doc["dataset"], "system.inventory");

  status = 500;
  auto r = SendSystemInventory(src, clock, up, "a1");
  ASSERT_FALSE(r);
  // The error text carries the whole 200 KiB body, uncut.
  EXPECT_EQ(r.error().text(), "inventory upload failed: status=500 body=" + bigBody);
}

TEST(InventoryLoop, FirstSendAfterFiveSecondsThenEveryInterval) {
  FakeClock clock;
  testing::LogCapture logs;
  std::atomic<int> sends{0};
  const Context ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    // Every send fails, yet the loop keeps going; the failures show only in the log.
    inventoryLoop(ctx, clock, std::chrono::minutes(30), [&]() -> Expected<void> {
      ++sends;
      return fail(Error::unavailable("boom"));
    });
  });
  // Waits until the loop is blocked in its first sleep before moving the fake clock; advancing
  // earlier could happen before the sleep is registered.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  // At 4999 ms nothing is sent; the extra 1 ms reaches the 5 s delay, the first send runs, and the
  // loop then enters its second sleep.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(sends, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  EXPECT_EQ(sends, 1);
  // One full interval after the first send, the second send runs and the loop sleeps a third time.
  clock.advance(std::chrono::minutes(30));
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(sends, 2);
  // Cancelling wakes the loop from its third sleep so that join returns.
  ctx.cancel();
  t.join();
  EXPECT_EQ(logs.count("initial inventory send error: boom"), 1);
  EXPECT_EQ(logs.count("inventory send error: boom"), 2);  // the initial line contains it too
}

// An unset value, an unparseable one, zero and a negative duration all fall back to 15 minutes;
// only a positive parsed duration is used.
TEST(InventoryLoop, IntervalSetting) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {std::nullopt, std::chrono::minutes(15)}, {"30m", std::chrono::minutes(30)},
      {"soon", std::chrono::minutes(15)},       {"0s", std::chrono::minutes(15)},
      {"-5m", std::chrono::minutes(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("ZARVO_INVENTORY_INTERVAL", c.value);
    EXPECT_EQ(inventoryInterval(), c.want);
  }
}

}  // namespace
}  // namespace zarvo::telemetry
