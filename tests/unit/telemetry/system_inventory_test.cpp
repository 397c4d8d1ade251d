#include "telemetry/system_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "core/json_writer.h"
#include "fakes/test_support.h"

namespace zarvo::telemetry {
namespace {

using testing::FakeClock;
using testing::ScopedEnv;
using testing::TempDir;

// Programs by their whole command line; anything else is not installed.
struct ScriptedPrograms {
  std::map<std::string, CommandOutput> outputs;
  std::vector<std::string> ran;

  void ok(const std::string& cmd, std::string text) { outputs[cmd] = CommandOutput{std::move(text), std::nullopt}; }
  void failing(const std::string& cmd, std::string text = "") {
    outputs[cmd] = CommandOutput{std::move(text), Error::unavailable("exec: exit status 1")};
  }
  InventoryRunFn fn() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string cmd = program;
      for (const auto& a : args) cmd += " " + a;
      ran.push_back(cmd);
      auto it = outputs.find(cmd);
      if (it == outputs.end()) return CommandOutput{"", Error::notFound("exec: \"" + program + "\": not found")};
      return it->second;
    };
  }
};

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(InventoryParsing, ProcessListFromPsAux) {
  std::string ps = "USER PID %CPU %MEM VSZ RSS TT STAT STARTED TIME COMMAND\n";
  ps += "alice 101 2.5 0.5 1 1 ?? S 9:00 0:01 /usr/bin/python3 /Users/alice/bin/sync.py\n";  // script's name
  ps += "root 1 0.0 0.1 1 1 ?? Ss 9:00 0:09 /sbin/launchd\n";
  ps += "bob x12 9.0 0.1 1 1 ?? S 9:00 0:01 /bin/bad-pid\n";           // pid does not read: skipped
  ps += "bob 7 abc 0.1 1 1 ?? S 9:00 0:01 /bin/garbled-cpu\n";         // unreadable cpu counts as 0
  ps += "bob 8 nan inf 1 1 ?? S 9:00 0:01 /bin/not-a-number\n";        // would not serialise: 0
  ps += "carol 9 1.0 0.1 1 1 ?? S 9:00 0:01\n";                        // ten fields: skipped
  ps += "\n";
  ps += "dave 10 3.0 0.1 1 1 ?? S 9:00 0:01 trunc";                    // last line without a line end
  const auto procs = parseProcesses(ps);
  ASSERT_EQ(procs.size(), 5u);
  EXPECT_EQ(procs[0].Name, "trunc");
  EXPECT_EQ(procs[1].Name, "sync.py");
  EXPECT_EQ(procs[1].PID, 101);
  EXPECT_EQ(procs[1].User, "alice");
  EXPECT_DOUBLE_EQ(procs[1].CPU, 2.5);
  EXPECT_DOUBLE_EQ(procs[1].Memory, 80.0);
  for (const auto& p : procs) {
    if (p.Name == "garbled-cpu" || p.Name == "not-a-number") {
      EXPECT_EQ(p.CPU, 0.0);
    }
    if (p.Name == "not-a-number") {
      EXPECT_EQ(p.Memory, 0.0);
    }
  }
  EXPECT_TRUE(parseProcesses("USER PID\n").empty());
  EXPECT_TRUE(parseProcesses("").empty());

  std::string many = "header\n";
  for (int i = 0; i < 30; ++i) many += "u " + std::to_string(i + 1) + " " + std::to_string(i) + " 0 1 1 ? S 0 0 p" + std::to_string(i) + "\n";
  const auto top = parseProcesses(many);
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front().Name, "p29");
  EXPECT_EQ(top.back().Name, "p10");
}

TEST(InventoryParsing, ConnectionsFromNetstat) {
  const std::string out =
      "Active Internet connections (including servers)\n"
      "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n"
      "tcp4       0      0  127.0.0.1.631          127.0.0.1.52000        ESTABLISHED\n"  // loopback pair
      "tcp4       0      0  192.168.1.5.52001      17.1.2.3.443           ESTABLISHED\n"
      "tcp4       0      0  192.168.1.5.52002      17.1.2.3.443           TIME_WAIT\n"
      "tcp6       0      0  *.22                   *.*                    LISTEN\n"
      "udp4       0      0  *.5353                 *.*\n"  // five fields: no state
      "udp46      0      0  *.123                  *.*                    junk\n"  // state only for tcp
      "  TCP    0.0.0.0:135  0.0.0.0:0  LISTENING\n"  // the Windows netstat: capitals never match
      "tcp4 0 0\n";  // truncated
  const auto c = parseConnections(out);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Protocol, "tcp4");
  EXPECT_EQ(c[0].LocalAddress, "192.168.1.5.52001");
  EXPECT_EQ(c[0].RemoteAddress, "17.1.2.3.443");
  EXPECT_EQ(c[0].State, "ESTABLISHED");
  EXPECT_EQ(c[1].State, "LISTEN");
  EXPECT_EQ(c[2].Protocol, "udp4");
  EXPECT_EQ(c[2].State, "");
  EXPECT_EQ(c[3].Protocol, "udp46");
  EXPECT_EQ(c[3].State, "");

  std::string flood;
  for (int i = 0; i < 150; ++i) flood += "udp4 0 0 *." + std::to_string(i) + " *.*\n";
  EXPECT_EQ(parseConnections(flood).size(), 100u);
}

TEST(InventoryParsing, UserListKeepsUidsFrom500) {
  const auto users = parseUserList("_spotlight 89\nroot 0\nalice 501\nbob   502\nodd x12\nlonely\n\nnobody -2\n");
  EXPECT_EQ(users, (std::vector<std::pair<std::string, std::int64_t>>{{"alice", 501}, {"bob", 502}}));
}

class CollectInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.run = programs.fn();
    src.clock = &clock;
    src.host.macOS = true;
    src.host.applicationFolders = {dir.file("Applications")};
    src.host.brewPaths = {dir.file("missing-brew"), dir.file("brew")};
    src.host.firewallTool = dir.file("socketfilterfw");
    src.host.xprotectPlist = dir.file("no-such.plist");
    src.host.utcOffset = std::chrono::hours(2);
    clock.setWall(WallTime(std::chrono::seconds(1715000000)));
  }
  void bundle(const std::string& name, const std::string& infoJson) {
    const auto contents = std::filesystem::path(dir.file("Applications")) / (name + ".app") / "Contents";
    std::filesystem::create_directories(contents);
    const std::string plist = (contents / "Info.plist").string();
    if (!infoJson.empty()) programs.ok("plutil -convert json -o - " + plist, infoJson);
  }

  TempDir dir;
  FakeClock clock;
  ScriptedPrograms programs;
  InventorySources src;
};

TEST_F(CollectInventoryTest, ApplicationsFromBundlesAndHomebrew) {
  bundle("Editor", R"({"CFBundleShortVersionString":"2.1","CFBundleIdentifier":"com.example.Editor"})");
  bundle("Old", R"({"CFBundleShortVersionString":7,"CFBundleVersion":"1.0","CFBundleIdentifier":"single"})");
  bundle("Broken", "");  // plutil fails: name and path only
  std::filesystem::create_directories(std::filesystem::path(dir.file("Applications")) / "NotABundle");
  testing::writeAll(dir.file("brew"), "");
  programs.ok(dir.file("brew") + " list --cask", "editor\n\n  gone  \nweird\nempty\n");
  programs.ok(dir.file("brew") + " info --cask --json=v2 editor",
              R"({"casks":[{"token":"editor","version":"2.1","name":["Editor"]}]})");
  programs.failing(dir.file("brew") + " info --cask --json=v2 gone");
  programs.ok(dir.file("brew") + " info --cask --json=v2 weird", "{truncated");
  programs.ok(dir.file("brew") + " info --cask --json=v2 empty", R"({"casks":[]})");

  const auto apps = collectSystemInventory(src, "a1").InstalledApplications;
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].Name, "Broken");
  EXPECT_EQ(apps[0].Version, "");
  EXPECT_EQ(apps[1].Name, "Editor");  // once: the /Applications one, found first
  EXPECT_EQ(apps[1].Vendor, "Example");
  EXPECT_EQ(apps[1].Path, (std::filesystem::path(dir.file("Applications")) / "Editor.app").string());
  EXPECT_EQ(apps[1].InstallDate.size(), 10u);
  EXPECT_EQ(apps[2].Name, "Old");
  EXPECT_EQ(apps[2].Version, "1.0");
  EXPECT_EQ(apps[2].Vendor, "");
  EXPECT_EQ(apps[3].Name, "gone");
  EXPECT_EQ(apps[3].Vendor, "Homebrew");
}

TEST_F(CollectInventoryTest, UsersWithTheirAttributes) {
  programs.ok("dscl . -list /Users UniqueID", "root 0\nal 501\nbob 502\n");
  programs.ok("dscl . -read /Users/al RealName", "RealName: Al Smith\nmore");
  programs.ok("dscl . -read /Users/al UserShell", "UserShell: /bin/zsh\n");
  programs.ok("dscl . -read /Users/bob RealName", "no colon here\n");
  programs.ok("dscl . -read /Groups/admin GroupMembership", "GroupMembership: root alice\n");
  programs.ok("last -1 al", "al  ttys000  still logged in\n");
  programs.ok("last -1 bob", "wtmp begins Mon\n");

  const auto users = collectSystemInventory(src, "a1").SystemUsers;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Username, "al");
  EXPECT_EQ(users[0].FullName, "Al Smith");
  EXPECT_EQ(users[0].Shell, "/bin/zsh");
  EXPECT_TRUE(users[0].IsAdmin) << "al occurs inside alice";
  EXPECT_EQ(users[0].LastLogin, "2024-05-05T14:53:20+02:00");
  EXPECT_EQ(users[1].FullName, "");
  EXPECT_FALSE(users[1].IsAdmin);
  EXPECT_EQ(users[1].LastLogin, "");
}

TEST_F(CollectInventoryTest, SecurityInfoOnMacOSAndElsewhere) {
  testing::writeAll(dir.file("socketfilterfw"), "");
  programs.ok(dir.file("socketfilterfw") + " --getglobalstate", "Firewall is enabled. (State = 1)");
  programs.ok("softwareupdate -l", "Software Update found:\n* Label: A\n  * Label: B\nTitle: x\n");
  programs.ok("spctl --status", "assessments enabled\n");
  {
    const auto s = collectSystemInventory(src, "a1").Security;
    EXPECT_TRUE(s.FirewallEnabled);
    EXPECT_TRUE(s.AntivirusInstalled);
    EXPECT_EQ(s.AntivirusName, "macOS XProtect");
    EXPECT_EQ(s.LastScan, "2024-05-05T14:53:20+02:00");  // no XProtect file: a day ago
    EXPECT_EQ(s.UpdatesPending, 2);
    EXPECT_TRUE(s.GatekeeperEnabled);
    EXPECT_TRUE(s.SIPEnabled) << "csrutil missing counts as enabled on macOS";
  }
  programs.ok("softwareupdate -l", "No new software available.\n* stray\n");
  src.host.macOS = false;
  programs.ran.clear();
  const SystemInventory inv = collectSystemInventory(src, "a1");
  EXPECT_FALSE(inv.Security.AntivirusInstalled);
  EXPECT_EQ(inv.Security.UpdatesPending, 0);
  const auto sec = toJson(inv)["security_info"];
  EXPECT_EQ(keys(sec), (std::vector<std::string>{"firewall_enabled", "antivirus_installed", "updates_pending"}));
  for (const auto& cmd : programs.ran) {
    EXPECT_FALSE(cmd.starts_with("spctl") || cmd.starts_with("csrutil")) << cmd;
  }
}

TEST_F(CollectInventoryTest, WithoutUnixPathsNoFolderOrProgramPathIsConsulted) {
  bundle("Editor", R"({"CFBundleShortVersionString":"2.1"})");
  testing::writeAll(dir.file("brew"), "");
  testing::writeAll(dir.file("socketfilterfw"), "");
  programs.ok(dir.file("socketfilterfw") + " --getglobalstate", "enabled");
  src.host.unixPaths = false;
  src.host.macOS = false;
  const SystemInventory inv = collectSystemInventory(src, "a1");
  EXPECT_TRUE(inv.InstalledApplications.empty());
  EXPECT_FALSE(inv.Security.FirewallEnabled);
  for (const auto& cmd : programs.ran) EXPECT_EQ(cmd.find(dir.path().string()), std::string::npos) << cmd;
}

TEST_F(CollectInventoryTest, DocumentOrderAndOmissions) {
  {
    ScopedEnv tenant("TENANT_ID", std::nullopt);
    clock.setWall(WallTime(std::chrono::seconds(1715000000)) + std::chrono::milliseconds(250));
    const auto doc = toJson(collectSystemInventory(src, ""));
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"@timestamp", "dataset", "event.kind", "event.category",
                                                   "installed_applications", "system_users", "running_processes",
                                                   "network_connections", "security_info"}));
    EXPECT_EQ(doc["@timestamp"], "2024-05-06T12:53:20.25Z");
    auto text = zarvo::toJson(doc);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("installed_applications":[],"system_users":[],"running_processes":[],"network_connections":[])"),
              std::string::npos)
        << *text;
  }
  ScopedEnv tenant("TENANT_ID", "t-9");
  SystemInventory inv = collectSystemInventory(src, "a1");
  inv.InstalledApplications = {{"A", "", "", "", ""}};
  inv.SystemUsers = {{"u", "", "", false, 501, ""}};
  inv.NetworkConnections = {{"udp4", "*.1", "", "", ""}};
  const auto doc = toJson(inv);
  EXPECT_EQ(doc["agent.id"], "a1");
  EXPECT_EQ(keys(doc).back(), "tenant_id");
  EXPECT_EQ(keys(doc["installed_applications"][0]), (std::vector<std::string>{"name", "version"}));
  EXPECT_EQ(keys(doc["system_users"][0]), (std::vector<std::string>{"username", "is_admin", "uid"}));
  EXPECT_EQ(keys(doc["network_connections"][0]),
            (std::vector<std::string>{"protocol", "local_address", "remote_address", "state"}));
}

TEST(SendSystemInventory, PostsTheDocumentAndReportsFailedStatuses) {
  const std::string bigBody(200 * 1024, 'x');
  int status = 201;
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    return testing::ServerAction{testing::sizedResponse(status, status == 500 ? bigBody : "{}")};
  });
  FakeClock clock;
  ScriptedPrograms programs;
  InventorySources src;
  src.run = programs.fn();
  src.clock = &clock;
  src.host.unixPaths = false;
  platform::HttpClientConfig cfg;
  auto http = platform::newHTTPClient(cfg);
  InventoryUpload up{http.get(), server.url("/api/v1//"), [] { return std::string("zk-token"); }};

  ASSERT_TRUE(SendSystemInventory(src, up, "a1"));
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
  auto r = SendSystemInventory(src, up, "a1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "inventory upload failed: status=500 body=" + bigBody);
}

TEST(InventoryLoop, FirstSendAfterFiveSecondsThenEveryInterval) {
  FakeClock clock;
  testing::LogCapture logs;
  std::atomic<int> sends{0};
  const Context ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    inventoryLoop(ctx, clock, std::chrono::minutes(30), [&]() -> Expected<void> {
      ++sends;
      return fail(Error::unavailable("boom"));
    });
  });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(sends, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  EXPECT_EQ(sends, 1);
  clock.advance(std::chrono::minutes(30));
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(sends, 2);
  ctx.cancel();
  t.join();
  EXPECT_EQ(logs.count("initial inventory send error: boom"), 1);
  EXPECT_EQ(logs.count("inventory send error: boom"), 2);  // the initial line contains it too
}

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
