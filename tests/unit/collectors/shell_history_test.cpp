/*
 * Tests tailing of shell history files. ShellHistoryTail keeps a read position per file. The first
 * pass that finds a file moves that position to the file's end. Each later pass reads only the
 * bytes past it, turns each non-blank line, trimmed, into one JSON record, and makes one appender
 * call per file. Appends collects those calls under a mutex, so the follow-loop thread and the
 * test can share it. The tests also cover the default history paths, the choice of paths from
 * missions, and the follow loop, which FakeClock ticks every 2 s until its context is cancelled.
 */
#include "collectors/shell_history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

// Rewrites the whole file as its old content plus text, rather than opening it in append mode, so
// the file grows by exactly the bytes of text.
void appendText(const std::string& path, const std::string& text) { testing::writeAll(path, testing::readAll(path) + text); }

// The records each append call received, parsed.
struct Appends {
  std::mutex mu;
  // One entry per appender call, in call order, each holding that call's lines parsed;
  // calls.size() therefore counts calls, not records.
  std::vector<std::vector<nlohmann::json>> calls;

  ShellLineAppender appender() {
    // Lines are parsed before the lock is taken; only the push into calls is guarded, which is the
    // part the loop thread and the test thread share.
    return [this](const std::vector<std::string>& lines) -> Expected<void> {
      std::vector<nlohmann::json> parsed;
      for (const auto& l : lines) parsed.push_back(nlohmann::json::parse(l));
      std::lock_guard lock(mu);
      calls.push_back(std::move(parsed));
      return {};
    };
  }
  // Flattens every call, in order, into the process.command_line of each record, so the tests can
  // compare commands without caring how they were batched.
  std::vector<std::string> commands() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      for (const auto& r : c) out.push_back(r["process.command_line"].get<std::string>());
    }
    return out;
  }
};

class ShellTailTest : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir dir;
  Appends appends;
  // Initialised after dir because members are built in declaration order; it needs the TempDir to
  // exist.
  std::string bash = dir.file(".bash_history");
};

TEST_F(ShellTailTest, OldLinesAreNeverReportedAndEachPassAppendsOnlyWhatWasAdded) {
  std::string old;
  // A hundred lines already present before the tail exists; if the first pass read from offset 0,
  // calls would not stay empty.
  for (int i = 0; i < 100; ++i) old += "old command " + std::to_string(i) + "\n";
  testing::writeAll(bash, old);
  ShellHistoryTail tail({bash}, clock, appends.appender());
  tail.pass();  // first sighting: position at the end
  EXPECT_TRUE(appends.calls.empty());
  // Traced: "ls -la\r\n" loses its CR, "   " and "\t" are blank and dropped, and "git status  "
  // loses its trailing spaces, so one call carries two records.
  appendText(bash, "ls -la\r\n   \n\t\ngit status  \n");
  tail.pass();
  ASSERT_EQ(appends.calls.size(), 1u);  // one append per file per pass
  EXPECT_EQ(appends.commands(), (std::vector<std::string>{"ls -la", "git status"}));
  tail.pass();  // nothing new: no append at all
  EXPECT_EQ(appends.calls.size(), 1u);

  // The second record of the first call; its @timestamp is copied into the expected object, so
  // only the fixed fields are compared.
  const nlohmann::json& r = appends.calls[0][1];
  EXPECT_EQ(r, (nlohmann::json{{"@timestamp", r["@timestamp"]},
                               {"event.kind", "event"},
                               {"event.category", "process"},
                               {"event.type", "start"},
                               {"event.dataset", "shell_commands"},
                               {"log.file.path", bash},
                               {"process.command_line", "git status"},
                               {"message", "git status"},
                               {"host.os.family", std::string(platform::buildOs())}}));
}

TEST_F(ShellTailTest, PartialLastLineCountsAndItsRestBecomesAnotherRecord) {
  testing::writeAll(bash, "");
  ShellHistoryTail tail({bash}, clock, appends.appender());
  tail.pass();
  // An unterminated tail is still reported and the position moves past it, so the next pass starts
  // at "lo world".
  appendText(bash, "echo hel");
  tail.pass();
  appendText(bash, "lo world\nnext\n");
  tail.pass();
  EXPECT_EQ(appends.commands(), (std::vector<std::string>{"echo hel", "lo world", "next"}));
}

TEST_F(ShellTailTest, FileCreatedLaterSkipsItsFirstContentAndMissingFilesAreSilent) {
  const std::string zsh = dir.file(".zsh_history");
  // "never-there" never appears, and no pass may fail or append because of it; zsh is first seen
  // on the second pass, which only positions past the text written before it.
  ShellHistoryTail tail({dir.file("never-there"), zsh}, clock, appends.appender());
  tail.pass();
  testing::writeAll(zsh, "written before first sighting\n");
  tail.pass();
  appendText(zsh, "after\n");
  tail.pass();
  EXPECT_EQ(appends.commands(), std::vector<std::string>{"after"});
}

TEST_F(ShellTailTest, ShorterFileYieldsNothingUntilItGrowsPastThePosition) {
  // Eleven bytes with the newline, so after the first pass the position is 11.
  testing::writeAll(bash, "0123456789\n");  // position 11
  ShellHistoryTail tail({bash}, clock, appends.appender());
  tail.pass();
  // Four bytes, less than 11: the pass reads nothing and keeps the position.
  testing::writeAll(bash, "new\n");  // replaced by a shorter file: no detection
  tail.pass();
  EXPECT_TRUE(appends.calls.empty());
  // The file is now "new\nabcdefghij\n", 15 bytes; bytes 11 to 14 are "hij\n", which yields the
  // single record "hij".
  appendText(bash, "abcdefghij\n");  // now 15 bytes: only what lies past 11 is read
  tail.pass();
  EXPECT_EQ(appends.commands(), std::vector<std::string>{"hij"});
}

TEST_F(ShellTailTest, OverlongLineEndsTheReadAndItsRemainderIsReadLater) {
  testing::writeAll(bash, "");
  ShellHistoryTail tail({bash}, clock, appends.appender());
  tail.pass();
  // 64 KiB plus 10 bytes: the first pass stops at the 64 KiB mark without reporting that part, and
  // the next pass begins with the 10 leftover x bytes, then "after".
  const std::string longLine(64 * 1024 + 10, 'x');
  appendText(bash, "before\n" + longLine + "\nafter\n");
  tail.pass();
  EXPECT_EQ(appends.commands(), std::vector<std::string>{"before"});
  tail.pass();
  EXPECT_EQ(appends.commands(), (std::vector<std::string>{"before", std::string(10, 'x'), "after"}));
}

TEST(ShellPaths, DefaultsFollowHomeAndMissionsPickTheFirstEnabledWithPaths) {
  {
    // With HOME unset the defaults are built from platform::defaultHomeDir().
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(defaultHistoryPaths(),
              (std::vector<std::string>{platform::joinPath(platform::defaultHomeDir(), ".bash_history"),
                                        platform::joinPath(platform::defaultHomeDir(), ".zsh_history")}));
  }
  testing::ScopedEnv home("HOME", "/home/ann");
  Missions missions;
  // Before any configuration is stored the defaults are used.
  EXPECT_EQ(getShellLogPaths(missions), defaultHistoryPaths());  // no document yet
  // A is enabled but has no paths, B is disabled and C has no config, so D is the first usable one
  // and E is never looked at.
  auto doc = decodeAgentConfig(R"({"missions":[
      {"name":"A","config":{"log_sources":{"shell_commands":{"enabled":true,"paths":[]}}}},
      {"name":"B","config":{"log_sources":{"shell_commands":{"enabled":false,"paths":["/b"]}}}},
      {"name":"C"},
      {"name":"D","config":{"log_sources":{"shell_commands":{"enabled":true,"paths":["/d1","/d2"]}}}},
      {"name":"E","config":{"log_sources":{"shell_commands":{"enabled":true,"paths":["/e"]}}}}]})");
  ASSERT_TRUE(doc.has_value());
  missions.core().set(std::make_shared<AgentConfig>(*doc));
  EXPECT_EQ(getShellLogPaths(missions), (std::vector<std::string>{"/d1", "/d2"}));
  // An enabled source without paths falls back to the defaults under the current HOME.
  auto none = decodeAgentConfig(R"({"missions":[{"name":"A","config":{"log_sources":{"shell_commands":{"enabled":true}}}}]})");
  missions.core().set(std::make_shared<AgentConfig>(*none));
  EXPECT_EQ(getShellLogPaths(missions), (std::vector<std::string>{platform::joinPath("/home/ann", ".bash_history"),
                                                                  platform::joinPath("/home/ann", ".zsh_history")}));
}

TEST(ShellFollowLoop, ReadsNothingBeforeTheFirstTickThenEveryTwoSecondsUntilCancelled) {
  FakeClock clock;
  TempDir dir;
  Appends appends;
  const std::string bash = dir.file("h");
  testing::writeAll(bash, "old\n");
  testing::LogCapture logs;
  const Context ctx = Context::withCancel(Context::background());
  std::thread loop([&] { startShellCollectorFiles(ctx, {bash, dir.file("z")}, clock, appends.appender()); });
  // The loop logs and then sleeps before its first read; the second file is missing but still
  // counted in the log line.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_TRUE(logs.contains("shellCollector: tailing 2 history file(s): " + bash + ", " + dir.file("z")));
  // The first tick's pass only positions at the end of "old\n", so "old" is never reported.
  clock.advance(2s);  // first tick: positions only
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  appendText(bash, "whoami\n");
  clock.advance(2s);
  // The third sleep starts only after the second tick's pass has appended.
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(appends.commands(), std::vector<std::string>{"whoami"});
  // join returns only if the loop stops once the context is cancelled.
  ctx.cancel();
  loop.join();
}

}  // namespace
}  // namespace zarvo::collectors
