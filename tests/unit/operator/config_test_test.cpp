/*
 * Checks configTest, which returns a text report and a passed flag. The report covers the agent's
 * settings, folder permissions, backend reachability and an optional host policy. Lines carry ✓, ○
 * or ✗ marks, names are padded with padRight, and the report ends with a PASSED or FAILED verdict.
 * Tests use HttpTestServer or a refusing local port, and a fake clock bounds the reachability
 * request.
 */
#include "operator/config_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"

namespace zarvo::op {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::ServerAction;
using testing::TempDir;

// Splits on newlines and keeps the piece after the last one. A report ending in a newline
// therefore yields a final empty string, as the expected lists show.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

class ConfigTestTest : public ::testing::Test {
 protected:
  // The queue and default id files sit in folders that do not exist yet, so the folder lines can
  // report them missing.
  ConfigTestInputs inputs(const std::string& url) {
    ConfigTestInputs in;
    in.apiUrl = url;
    in.queuePath = platform::joinPath(dir.file("q"), "queue.jsonl");
    in.defaultAgentIdFile = platform::joinPath(dir.file("id"), "agent.id");
    return in;
  }
  TempDir dir;
  FakeClock clock;
};

TEST_F(ConfigTestTest, ReportLinesWithAnAnsweringBackend) {
  // Every request gets a 404, which still counts as reachable.
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{testing::sizedResponse(404, "")}; });
  auto http = newConfigTestHttpClient(clock);
  {
    SCOPED_TRACE("key and id file set; a 404 counts as reachable");
    ConfigTestInputs in = inputs(server.url("/api/v1"));
    // The key is 13 characters long; the report shows only that length.
    in.apiKey = "zk-secret-key";
    in.agentIdFile = platform::joinPath(dir.file("own"), "agent.id");
    // Only the queue folder is created. The own id folder stays missing, which is marked ○ and
    // does not fail the check.
    std::filesystem::create_directories(dir.file("q"));
    const auto r = configTest(in, *http);
    EXPECT_TRUE(r.passed);
    const std::string url = server.url("/api/v1");
    const std::string q = dir.file("q"), own = dir.file("own");
    EXPECT_EQ(lines(r.report), (std::vector<std::string>{
                                   "Testing configuration...",
                                   "",
                                   "\u2713 API_URL             : " + url,
                                   "\u2713 Agent API Key       : set (13 characters)",
                                   "\u2713 Agent ID File       : " + in.agentIdFile,
                                   "\u2713 Queue Path          : " + in.queuePath,
                                   "",
                                   "Directory Permissions:",
                                   "\u2713 " + padRight(q, 30) + ": writable",
                                   "\u25cb " + padRight(own, 30) + ": missing; the agent creates it when it starts",
                                   "",
                                   "Network Connectivity:",
                                   "\u2713 " + padRight(url, 40) + ": reachable",
                                   "",
                                   "Configuration Test: PASSED \u2713",
                                   "",
                               }));
    EXPECT_EQ(r.report.find("secret"), std::string::npos) << "no character of the key is shown";
    EXPECT_FALSE(std::filesystem::exists(own)) << "the check never creates a folder";
    ASSERT_EQ(server.requests().size(), 1u);
    // Reachability is probed with a single HEAD request.
    EXPECT_EQ(server.requests()[0].method, "HEAD");
  }
  {
    SCOPED_TRACE("optional settings unset; the default id folder is checked");
    // An unset key and id file get ○ with nothing after the colon. The folder line then falls back
    // to the default id file's folder.
    const auto r = configTest(inputs(server.url("/")), *http);
    const auto l = lines(r.report);
    EXPECT_EQ(l[3], "\u25cb Agent API Key       : ");
    EXPECT_EQ(l[4], "\u25cb Agent ID File       : ");
    EXPECT_EQ(l[9], "\u25cb " + padRight(dir.file("id"), 30) + ": missing; the agent creates it when it starts");
    EXPECT_TRUE(r.passed);
  }
}

TEST_F(ConfigTestTest, FailuresAndWhatTheyDoToTheVerdict) {
  auto http = newConfigTestHttpClient(clock);
  {
    SCOPED_TRACE("queue folder cannot be created: FAILED; a refused backend does not matter");
    testing::writeAll(dir.file("plainfile"), "x");
    ConfigTestInputs in = inputs("http://127.0.0.1:1/");
    // The queue path runs through a regular file, so its folder cannot be created and the verdict
    // is FAILED.
    in.queuePath = dir.file("plainfile") + "/sub/queue.jsonl";
    const auto r = configTest(in, *http);
    EXPECT_FALSE(r.passed);
    const auto l = lines(r.report);
    EXPECT_EQ(l[8], "\u2717 " + padRight(dir.file("plainfile") + "/sub", 30) + ": cannot be created: " +
                        dir.file("plainfile") + " is not a directory");
    // Port 1 refuses the connection. Only the start of the line is checked, since the rest is the
    // request's error text.
    EXPECT_TRUE(l[12].starts_with("\u2717 " + padRight("http://127.0.0.1:1/", 40) + ": Head ")) << l[12];
    EXPECT_EQ(l[14], "Configuration Test: FAILED \u2717");
  }
  {
    SCOPED_TRACE("a required setting empty");
    // An empty API URL is marked ✗ and fails the check on its own.
    ConfigTestInputs in = inputs("");
    const auto r = configTest(in, *http);
    EXPECT_EQ(lines(r.report)[2], "\u2717 API_URL             : ");
    EXPECT_FALSE(r.passed);
  }
}

TEST_F(ConfigTestTest, ShowsTheHostPolicyAndFailsOnOneThatCannotBeUsed) {
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{testing::sizedResponse(200, "")}; });
  auto http = newConfigTestHttpClient(clock);
  // With status loaded, the policy section lists switches, lists and limits. An empty blocklist
  // reads "built-in only" and a null write_roots reads "anywhere".
  const nlohmann::ordered_json loaded = {
      {"path", "/etc/zarvo-brevanter/policy.json"}, {"status", "loaded"}, {"remote_commands", true},
      {"playbooks", false}, {"allowlist", {"ipconfig*", "whoami"}}, {"blocklist", nlohmann::ordered_json::array()},
      {"max_timeout_seconds", 60}, {"max_output_bytes", 4096}, {"max_concurrent_commands", 2},
      {"max_concurrent_playbooks", 4}, {"playbook_actions", {"assert"}}, {"write_roots", nullptr}};
  ConfigTestInputs in = inputs(server.url("/"));
  in.hostPolicy = loaded;
  auto r = configTest(in, *http);
  EXPECT_TRUE(r.passed);
  auto l = lines(r.report);
  // The policy section is the eight lines just before the final blank, verdict and trailing empty
  // lines.
  const std::vector<std::string> section(l.end() - 11, l.end() - 3);
  EXPECT_EQ(section, (std::vector<std::string>{
                         "Remote Work Policy:",
                         "\u2713 " + padRight("/etc/zarvo-brevanter/policy.json", 40) + ": in force",
                         "  remote commands: on, playbooks: off",
                         "  allowlist: ipconfig*, whoami",
                         "  blocklist: built-in only",
                         "  limits: 60 s per command, 4096 bytes per stream, 2 commands and 4 playbooks at once",
                         "  playbook actions: assert",
                         "  write roots: anywhere",
                     }));

  // A refused policy is marked ✗ with its error text and turns the verdict to FAILED.
  in.hostPolicy = {{"path", "/p.json"}, {"status", "refused"}, {"error", "unknown member \"x\""}};
  r = configTest(in, *http);
  EXPECT_FALSE(r.passed);
  l = lines(r.report);
  EXPECT_EQ(l[l.size() - 5], "\u2717 " + padRight("/p.json", 40) + ": unknown member \"x\"");
  EXPECT_EQ(l[l.size() - 2], "Configuration Test: FAILED \u2717");
}

// Other accounts that can write the folder are named on a line of their own; the verdict stands.
TEST_F(ConfigTestTest, OtherWritersOfAFolderAreNamed) {
  // Windows folder access is checked by a separate test, so this one is skipped there.
  if (platform::buildOs() == "windows") GTEST_SKIP() << "access lists: win32/files_access_test.cpp";
  auto http = newConfigTestHttpClient(clock);
  std::filesystem::create_directories(dir.file("q"));
  std::filesystem::create_directories(dir.file("id"));
  // Opening the queue folder to every user adds a warning line right after its writable line, yet
  // the verdict still passes.
  std::filesystem::permissions(dir.file("q"), std::filesystem::perms::all);
  const auto r = configTest(inputs("http://127.0.0.1:1/"), *http);
  EXPECT_TRUE(r.passed);
  const auto l = lines(r.report);
  EXPECT_EQ(l[8], "\u2713 " + padRight(dir.file("q"), 30) + ": writable");
  EXPECT_EQ(l[9], "  WARNING: every user can write to folder " + dir.file("q") +
                      ": restrict it to SYSTEM and Administrators (full control) and Users (read and execute)");
  EXPECT_EQ(l[10], "\u2713 " + padRight(dir.file("id"), 30) + ": writable");
}

TEST_F(ConfigTestTest, SilentBackendEndsAtTheLimitAndStillPasses) {
  // The server takes the request but never answers.
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{"", false, true}; });
  auto http = newConfigTestHttpClient(clock);
  // configTest runs on another thread because it blocks until the fake clock moves.
  auto result = std::async(std::launch::async, [&] { return configTest(inputs(server.url("/")), *http); });
  ASSERT_TRUE(server.waitForRequests(1));
  // Advancing only after the request has arrived means the limit is measured from a started
  // request. The deadline error ends the wait, and an unreachable backend alone does not fail the
  // verdict.
  clock.advance(kConfigTestHeadLimit);
  const auto r = result.get();
  EXPECT_TRUE(r.passed);
  EXPECT_NE(r.report.find("context deadline exceeded"), std::string::npos) << r.report;
}

// padRight pads by code points, so a three-code-point word padded to 5 gets two spaces. Text
// already longer than the width comes back whole.
TEST(ConfigTestPadding, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("\u00e9t\u00e9", 5), "\u00e9t\u00e9  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace zarvo::op
