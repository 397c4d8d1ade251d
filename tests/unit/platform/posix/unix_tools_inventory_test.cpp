// The POSIX inventory source: the output forms of the macOS tools, and what each step gives,
// with the tools scripted by their whole command line (anything else is not installed).
#include "platform/posix/unix_tools_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

using testing::FakeClock;
using testing::TempDir;

// Stands in for running tools. Each call is recorded in ran as the program and its arguments
// joined by single spaces, and is answered from outputs by that exact string. Any command that was
// never registered answers as a failed run with no text.
struct ScriptedPrograms {
  std::map<std::string, ToolOutput> outputs;
  std::vector<std::string> ran;

  void ok(const std::string& cmd, std::string text) { outputs[cmd] = ToolOutput{std::move(text), true}; }
  void failing(const std::string& cmd, std::string text = "") { outputs[cmd] = ToolOutput{std::move(text), false}; }
  // The returned function captures this, so the ScriptedPrograms must outlive every inventory that
  // uses it. Outputs registered after fn() is called are still found.
  ToolRunFn fn() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string cmd = program;
      for (const auto& a : args) cmd += " " + a;
      ran.push_back(cmd);
      auto it = outputs.find(cmd);
      return it == outputs.end() ? ToolOutput{"", false} : it->second;
    };
  }
};

// Of the nine non-header lines, five are kept: alice, root, the two bad-number lines and dave. The
// x12 PID, the ten-field line and the blank line are dropped.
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
  EXPECT_EQ(procs[0].Name, "sync.py");  // in the order of the lines; the report sorts them
  EXPECT_EQ(procs[0].PID, 101);
  EXPECT_EQ(procs[0].User, "alice");
  EXPECT_DOUBLE_EQ(procs[0].CPU, 2.5);
  // Memory is derived from the %MEM column, where 0.5 gives 80.0. The not-a-number line, which has
  // inf in that column, gets 0.
  EXPECT_DOUBLE_EQ(procs[0].Memory, 80.0);
  // The final line is parsed even though it has no line end.
  EXPECT_EQ(procs[4].Name, "trunc");
  for (const auto& p : procs) {
    if (p.Name == "garbled-cpu" || p.Name == "not-a-number") {
      EXPECT_EQ(p.CPU, 0.0);
    }
    if (p.Name == "not-a-number") {
      EXPECT_EQ(p.Memory, 0.0);
    }
  }
  // A header alone, or empty output, yields no processes.
  EXPECT_TRUE(parseProcesses("USER PID\n").empty());
  EXPECT_TRUE(parseProcesses("").empty());

}

// Four of the ten lines are kept. The two header lines, the loopback pair, the TIME_WAIT entry,
// the capitalised TCP line and the truncated line are all dropped.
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
  // The kept entries stay in input order, so the indexes below follow the lines.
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

}

TEST(InventoryParsing, UserListKeepsUidsFrom500) {
  // Only 501 and 502 survive, in input order. The low system uids, root's 0, the negative uid, the
  // unreadable x12, the name with no uid and the blank line are all dropped.
  const auto users = parseUserList("_spotlight 89\nroot 0\nalice 501\nbob   502\nodd x12\nlonely\n\nnobody -2\n");
  EXPECT_EQ(users, (std::vector<std::pair<std::string, std::int64_t>>{{"alice", 501}, {"bob", 502}}));
}

class UnixToolsInventoryTest : public ::testing::Test {
 protected:
  // Every tool path points into the temp folder, so a test sees only what it creates. The first
  // brew path and the XProtect plist do not exist. The wall time is 1715000000 s, which is
  // 2024-05-06T12:53:20Z, shown with the +02:00 offset set here.
  void SetUp() override {
    paths.macOS = true;
    paths.applicationFolders = {dir.file("Applications")};
    paths.brewPaths = {dir.file("missing-brew"), dir.file("brew")};
    paths.firewallTool = dir.file("socketfilterfw");
    paths.xprotectPlist = dir.file("no-such.plist");
    paths.utcOffset = std::chrono::hours(2);
    clock.setWall(WallTime(std::chrono::seconds(1715000000)));
  }
  void bundle(const std::string& name, const std::string& infoJson) {
    const auto contents = std::filesystem::path(dir.file("Applications")) / (name + ".app") / "Contents";
    std::filesystem::create_directories(contents);
    const std::string plist = (contents / "Info.plist").string();
    // An empty infoJson registers no plutil answer, so plutil fails for that bundle. Info.plist
    // itself is never written, only its folder.
    if (!infoJson.empty()) programs.ok("plutil -convert json -o - " + plist, infoJson);
  }
  // A new inventory is built on each call, so a change to paths made inside a test applies to the
  // next source().
  UnixToolsInventory source() { return UnixToolsInventory(programs.fn(), paths); }

  TempDir dir;
  FakeClock clock;
  ScriptedPrograms programs;
  UnixToolPaths paths;
};

// The casks are listed as editor, a blank line, a padded gone, weird and empty. The blank line is
// skipped and gone is trimmed. weird, whose JSON does not parse, and empty, which has no casks,
// are left out. gone is kept by name even though its info run fails.
TEST_F(UnixToolsInventoryTest, ApplicationsFromBundlesThenHomebrew) {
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

  const auto apps = source().applications();
  // The bundles come first in name order: Broken, Editor, Old. NotABundle lacks the .app ending
  // and is passed over. The casks follow in list order.
  ASSERT_EQ(apps.size(), 5u);  // as found: bundles in name order, then the casks
  EXPECT_EQ(apps[0].Name, "Broken");
  EXPECT_EQ(apps[0].Version, "");
  EXPECT_EQ(apps[1].Name, "Editor");
  // The vendor Example matches the middle part of com.example.Editor, capitalised. Old's one-part
  // identifier single gives no vendor.
  EXPECT_EQ(apps[1].Vendor, "Example");
  EXPECT_EQ(apps[1].Path, (std::filesystem::path(dir.file("Applications")) / "Editor.app").string());
  EXPECT_EQ(apps[1].InstallDate.size(), 10u);
  EXPECT_EQ(apps[2].Name, "Old");
  // Old's CFBundleShortVersionString is a number, not a string, so CFBundleVersion 1.0 is taken
  // instead.
  EXPECT_EQ(apps[2].Version, "1.0");
  EXPECT_EQ(apps[2].Vendor, "");
  EXPECT_EQ(apps[3].Name, "Editor");
  EXPECT_EQ(apps[3].Vendor, "Homebrew");
  EXPECT_EQ(apps[4].Name, "gone");
  EXPECT_EQ(apps[4].Vendor, "Homebrew");
}

TEST_F(UnixToolsInventoryTest, UsersWithTheirAttributes) {
  programs.ok("dscl . -list /Users UniqueID", "root 0\nal 501\nbob 502\n");
  // Only the text after the colon on the first line becomes the name; "more" on the next line is
  // dropped.
  programs.ok("dscl . -read /Users/al RealName", "RealName: Al Smith\nmore");
  programs.ok("dscl . -read /Users/al UserShell", "UserShell: /bin/zsh\n");
  // bob's answer has no colon, so his full name stays empty.
  programs.ok("dscl . -read /Users/bob RealName", "no colon here\n");
  programs.ok("dscl . -read /Groups/admin GroupMembership", "GroupMembership: root alice\n");
  programs.ok("last -1 al", "al  ttys000  still logged in\n");
  programs.ok("last -1 bob", "wtmp begins Mon\n");

  const auto users = source().users(clock.wallNow());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Username, "al");
  EXPECT_EQ(users[0].FullName, "Al Smith");
  EXPECT_EQ(users[0].Shell, "/bin/zsh");
  EXPECT_TRUE(users[0].IsAdmin) << "al occurs inside alice";
  // The fixed wall time of 2024-05-06T12:53:20Z less one day is 2024-05-05T12:53:20Z, which is
  // 14:53:20 at +02:00.
  EXPECT_EQ(users[0].LastLogin, "2024-05-05T14:53:20+02:00");
  EXPECT_EQ(users[1].FullName, "");
  EXPECT_FALSE(users[1].IsAdmin);
  // bob's last output holds no login line, so his LastLogin is empty.
  EXPECT_EQ(users[1].LastLogin, "");
}

TEST_F(UnixToolsInventoryTest, ProcessesAndConnectionsFromTheirTools) {
  programs.ok("ps aux", "USER PID %CPU %MEM VSZ RSS TT STAT STARTED TIME COMMAND\nu 7 1.5 0 1 1 ? S 0 0 /bin/x\n");
  // This output would parse, but the run is reported as failed, so it is not used.
  programs.failing("netstat -an", "tcp4 0 0 a b ESTABLISHED\n");
  auto s = source();
  ASSERT_EQ(s.processes().size(), 1u);
  EXPECT_TRUE(s.connections().empty()) << "a failed run gives nothing";
}

// The first call runs every check as macOS. The second call, with macOS turned off, must give no
// antivirus, no pending updates and SIP off, and must never run spctl or csrutil.
TEST_F(UnixToolsInventoryTest, SecurityInfoOnMacOSAndElsewhere) {
  testing::writeAll(dir.file("socketfilterfw"), "");
  // The firewall tool is written as a file so that something exists at the path given in paths.
  programs.ok(dir.file("socketfilterfw") + " --getglobalstate", "Firewall is enabled. (State = 1)");
  programs.ok("softwareupdate -l", "Software Update found:\n* Label: A\n  * Label: B\nTitle: x\n");
  programs.ok("spctl --status", "assessments enabled\n");
  {
    const auto s = source().security(clock.wallNow());
    EXPECT_TRUE(s.FirewallEnabled);
    EXPECT_TRUE(s.AntivirusInstalled);
    EXPECT_EQ(s.AntivirusName, "macOS XProtect");
    EXPECT_EQ(s.LastScan, "2024-05-05T14:53:20+02:00");  // no XProtect file: a day ago
    // The two "* Label:" lines, one of them indented, give 2. The header line and the Title line
    // add nothing.
    EXPECT_EQ(s.UpdatesPending, 2);
    EXPECT_TRUE(s.GatekeeperEnabled);
    EXPECT_TRUE(s.SIPEnabled) << "csrutil missing counts as enabled on macOS";
  }
  // The new softwareupdate answer contains no "* Label:" line.
  programs.ok("softwareupdate -l", "No new software available.\n* stray\n");
  paths.macOS = false;
  // Clearing ran leaves only the commands of the second security() call for the loop below.
  programs.ran.clear();
  const auto s = source().security(clock.wallNow());
  EXPECT_FALSE(s.AntivirusInstalled);
  EXPECT_EQ(s.AntivirusName, "");
  EXPECT_EQ(s.UpdatesPending, 0);
  EXPECT_FALSE(s.SIPEnabled);
  for (const auto& cmd : programs.ran) {
    EXPECT_FALSE(cmd.starts_with("spctl") || cmd.starts_with("csrutil")) << cmd;
  }
}

}  // namespace
}  // namespace zarvo::platform
