// Auto-update against a real local HTTP server, with a stand-in program file in a temp folder:
// the swap and its backup, the failures that leave the program untouched, refused versions, one
// update at a time, the status messages, and the restart strategies.
#include "control/auto_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_channel.h"
#include "fakes/fake_http.h"
#include "fakes/fake_process.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"
#include "platform/crypto.h"

namespace zarvo::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlChannel;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ServerAction;
using testing::TempDir;

// Hex-encodes the raw digest in lower case, high nibble first; verifyChecksum accepts only this
// exact form.
std::string sha256Hex(const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string digest = platform::sha256(data).value();
  std::string out;
  for (unsigned char c : digest) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes the test server returns for /files/agent; its digest is the checksum that the good
// commands carry.
const std::string kNewProgram = "#!new program v2\n";

TEST(UpdateVersionText, OnlyPlainVersionsNameTheDownload) {
  // Each accepted text uses only letters, digits, '.', '-', '_' and '+'. The rejected ones include
  // empty and dot-only names, a leading dot or dash, '/', '\\', ':', a doubled dot, a space and a
  // newline.
  for (const char* ok : {"v0.4.2", "1.2.3-rc.1", "2024_05+build7", "V9"}) {
    EXPECT_TRUE(isPlainVersion(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", ".v1", "../x", "a/b", "a\\b", "1..2", "c:x", "v1 2", "v1\n", "-rf"}) {
    EXPECT_FALSE(isPlainVersion(bad)) << bad;
  }
}

// The comparison is case-sensitive: the upper-case spelling of the right digest fails, and the
// error names the expected value first and the actual one second.
TEST(VerifyChecksum, ExactLowerCaseDigestOnly) {
  TempDir dir;
  const std::string path = dir.file("f");
  testing::writeAll(path, "abc");
  const std::string digest = sha256Hex("abc");
  EXPECT_TRUE(verifyChecksum(path, digest));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = verifyChecksum(path, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "checksum mismatch: expected " + upper + ", got " + digest);
  EXPECT_FALSE(verifyChecksum(dir.file("missing"), digest));
}

class AutoUpdateTest : public ::testing::Test {
 protected:
  // The server handler takes the gate with exchange, so only the first request after the gate is
  // set blocks. arrived tells the test that this request has reached the server.
  AutoUpdateTest()
      : server([this](const testing::ReceivedRequest& req) {
          // The first request after a gate was set waits for its release.
          if (auto g = std::exchange(gate, std::nullopt)) {
            arrived.set_value();
            g->wait();
          }
          if (req.target == "/files/agent") return ServerAction{testing::sizedResponse(200, kNewProgram)};
          return ServerAction{testing::sizedResponse(404, "not found")};
        }) {
    testing::writeAll(program, "old program\n");
    // Mode 0750 on POSIX, so the test can check that the backup keeps it while the new program
    // gets 0755.
    if (posix()) std::filesystem::permissions(program, std::filesystem::perms(0750));
    platform::HttpClientConfig c;
    c.baseUrl = server.url("");
    http = platform::newHTTPClient(c);
    agentId.set("agent-7");
    // Status messages are sent only on a connected channel.
    channel.setConnected(true);
  }

  static bool posix() { return platform::buildOs() != "windows"; }

  // Builds fresh dependencies on each call. restart counts calls and fails with restartError when
  // that is set. tempDirPrefix lets leftoverFolders find the download folders.
  AutoUpdateDeps deps() {
    AutoUpdateDeps d;
    d.http = http.get();
    d.otherHostHttp = &otherHost;
    d.apiUrl = server.url("") + "/api/v1";
    d.runningVersion = "v0.4.1";
    d.clock = &clock;
    d.channel = &channel;
    d.agentId = &agentId;
    d.executablePath = [this]() -> Expected<std::string> { return program; };
    d.restart = [this]() -> Expected<void> {
      ++restarts;
      if (restartError) return fail(*restartError);
      return {};
    };
    d.tempDirPrefix = prefix;
    return d;
  }

  nlohmann::json command(const std::string& version, const std::string& path, const std::string& sha) {
    return {{"version", version}, {"download_url", server.url(path)}, {"sha256", sha}};
  }

  // Runs an update that gets as far as its 2 s wait before the restart.
  Expected<void> runToRestart(AutoUpdater& u, const nlohmann::json& cmd) {
    // handleAutoUpdate blocks in its 2 s clock sleep, so it runs on another thread; the clock is
    // advanced only once that sleep has begun.
    auto f = std::async(std::launch::async, [&] { return u.handleAutoUpdate(cmd); });
    EXPECT_TRUE(clock.waitForSleepers(1));
    clock.advance(2s);
    return f.get();
  }

  // Private download folders of this test still in the temporary folder.
  int leftoverFolders() const {
    int n = 0;
    // Scans the real system temporary folder, where the updater creates its folders named with
    // this prefix.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (e.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  }

  // One "type status version message" line per message sent on the channel.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& m : channel.sent()) {
      out.push_back(m["type"].get<std::string>() + " " + m["status"].get<std::string>() + " " +
                    m["version"].get<std::string>() + " " + m["message"].get<std::string>());
    }
    return out;
  }

  std::promise<void> arrived;
  std::promise<void> release;
  // Set only by the concurrency test; when empty, the server answers at once.
  std::optional<std::shared_future<void>> gate;
  HttpTestServer server;
  std::shared_ptr<platform::HttpClient> http;
  testing::FakeHttpClient otherHost;
  TempDir dir;
  const std::string program = dir.file("zarvo-agent");
  // The random seed and the test name make the prefix unique, so folders left by other tests or
  // runs are not counted.
  const std::string prefix = "zarvo-update-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
  FakeClock clock;
  FakeControlChannel channel;
  SharedValue<std::string> agentId;
  int restarts = 0;
  // When set, the restart callback fails with this error after counting the call.
  std::optional<Error> restartError;
  LogCapture logs;
};

TEST_F(AutoUpdateTest, SuccessSwapsTheProgramKeepsABackupAndRestarts) {
  AutoUpdater u(deps());
  ASSERT_TRUE(runToRestart(u, command("v0.5.0", "/files/agent", sha256Hex(kNewProgram))));
  EXPECT_EQ(testing::readAll(program), kNewProgram);
  EXPECT_EQ(testing::readAll(program + ".backup"), "old program\n");
  if (posix()) {
    // The new program is made 0755, and the backup keeps the 0750 of the old file.
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(program + ".backup").permissions(), std::filesystem::perms(0750));
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"auto_update_status success v0.5.0 Agent will restart now"}));
  const auto msg = channel.sent().at(0);
  EXPECT_EQ(msg["agent_id"], "agent-7");
  EXPECT_EQ(msg["timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(leftoverFolders(), 0);
  EXPECT_TRUE(logs.contains("Auto-Update: checksum verified \u2713"));
  EXPECT_TRUE(logs.contains("Auto-Update: creating backup at " + program + ".backup"));
  // Exactly one sleep, the 2 s wait before the restart.
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{2s}));
}

TEST_F(AutoUpdateTest, FailuresBeforeTheSwapLeaveTheProgramUntouched) {
  struct Case {
    const char* name;
    nlohmann::json cmd;
    std::string error;
    // How many server requests this case adds: 1 when the download runs, 0 when the command is
    // refused first.
    std::size_t requests;
  };
  const std::string good = sha256Hex(kNewProgram);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad = sha256Hex("something else");
  std::vector<Case> cases = {
      {"digest of other bytes", command("v2", "/files/agent", bad),
       "checksum verification failed: checksum mismatch: expected " + bad + ", got " + good, 1},
      {"upper-case digest", command("v2", "/files/agent", upper),
       "checksum verification failed: checksum mismatch: expected " + upper + ", got " + good, 1},
      {"not found", command("v2", "/files/missing", good), "download failed: download failed with status 404", 1},
      {"no sha256", {{"version", "v2"}, {"download_url", server.url("/files/agent")}}, "missing required update fields", 0},
      {"sha256 not a text", {{"version", "v2"}, {"download_url", server.url("/files/agent")}, {"sha256", 5}},
       "missing required update fields", 0},
      {"not an object", nlohmann::json::array(), "missing required update fields", 0},
  };
  // Versions that carry path pieces fail as missing fields before any download, so no folder or
  // file is created from them.
  for (const char* version : {"../x", "..", "a/b", "a\\b"}) {
    cases.push_back({version, command(version, "/files/agent", good), "missing required update fields", 0});
  }
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoUpdater u(deps());
    auto r = u.handleAutoUpdate(c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // A running total, because the server's request list spans all the cases.
    requests += c.requests;
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(testing::readAll(program), "old program\n");
    EXPECT_FALSE(std::filesystem::exists(program + ".backup"));
    EXPECT_EQ(leftoverFolders(), 0);
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(channel.sent().empty());
  // Nothing escaped the temporary folder under a crafted version.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path().parent_path() / "x"));
}

TEST(UpdateVersions, ComparedAsDottedNumbers) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"v0.4.1", "v0.4.1", 0},   {"v0.5.0", "v0.4.1", 1},  {"0.4.0", "v0.4.1", -1}, {"1.10", "1.9", 1},
      {"2", "1.99.99", 1},       {"1.2", "1.2.0", 0},      {"V1.2.3-rc1", "1.2.3", 0}, {"1.2.x", "1.2", 0},
      {"9.1.0", "v0.4.1", 1},    {"dev", "v0.4.1", std::nullopt}, {"v", "1", std::nullopt}, {"1", ".5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto got = compareVersions(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Maps any negative or positive result to -1 or 1, so only the sign is checked.
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.want);
    }
  }
}

// Signed with the private key of kUpdateKey by `openssl dgst -sha256 -sign` over
// updateSignedText(version, sha256 of kNewProgram).
constexpr const char* kUpdateKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeqTH5MPIyx+S58DU/gfJbEA69tW+\n"
    "lu2MJfAKxEQwOJ2Pvgw2rBbGkp3mQSXqIiS+LsDb3ZSZ49Z+2/W5ofcwRg==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kSignedV050 =
    "MEUCIDM8km4x9+7IleOvfdxg1a08bULE0Zmt1qp0Lgac9RP2AiEAhErBvdSvZ7GgjRJZi7ttV6hwmboes7bRfqI/E2HgZpQ=";
constexpr const char* kSignedV030 =
    "MEUCICGvsF8wvISmJCmP2iMkiS92GKuyBp0Vq4aE9mvRLicsAiEAgW8/KCiUeofAunfRLB0qfmdifVTpijSmca+AXIXpsEc=";

TEST_F(AutoUpdateTest, ASignedUpdateNeedsItsSignatureAndANewerVersion) {
  const std::string keyFile = dir.file("update-key.pem");
  testing::writeAll(keyFile, kUpdateKey);
  const std::string sha = sha256Hex(kNewProgram);
  // The signed text is a fixed tag, the version and the hex digest, each followed by a newline.
  ASSERT_EQ(updateSignedText("v0.5.0", sha), "zarvo-update\nv0.5.0\n" + sha + "\n");
  auto signedCommand = [&](const std::string& version, const std::string& signature) {
    auto c = command(version, "/files/agent", sha);
    // An empty signature leaves the field out altogether.
    if (!signature.empty()) c["signature"] = signature;
    return c;
  };
  const std::string refused = "update refused: ";
  struct Case {
    const char* name;
    nlohmann::json cmd;
    std::string error;
  };
  auto otherDigest = command("v0.5.0", "/files/agent", sha256Hex("other"));
  otherDigest["signature"] = kSignedV050;
  // The signed text covers both version and digest, so reusing a signature for v0.6.0 or for
  // another digest fails. An older version is refused unless rollback is set.
  const std::vector<Case> cases = {
      {"no signature", signedCommand("v0.5.0", ""),
       refused + "the command carries no signature, and updates must be signed"},
      {"another version's signature", signedCommand("v0.6.0", kSignedV050),
       refused + "the signature does not match the update public key"},
      {"not base64", signedCommand("v0.5.0", "not base64!"), refused + "the signature does not match the update public key"},
      {"another digest", otherDigest, refused + "the signature does not match the update public key"},
      {"older, no rollback", signedCommand("v0.3.0", kSignedV030),
       refused + "version v0.3.0 is older than the running v0.4.1 (a downgrade needs \"rollback\": true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = deps();
    d.signing = loadUpdateSigning(keyFile);
    AutoUpdater u(std::move(d));
    auto r = u.handleAutoUpdate(c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Refused before anything was fetched.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(testing::readAll(program), "old program\n");

  // A key file that cannot be used refuses every update.
  auto broken = deps();
  // A missing key file still yields a signing setup, but one that refuses every update with the
  // open error.
  broken.signing = loadUpdateSigning(dir.file("missing.pem"));
  AutoUpdater brokenUpdater(std::move(broken));
  auto r = brokenUpdater.handleAutoUpdate(signedCommand("v0.5.0", kSignedV050));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(refused + "the update public key " + dir.file("missing.pem") +
                                           " cannot be used: open "))
      << r.error().text();

  auto rollback = signedCommand("v0.3.0", kSignedV030);
  // The same valid signature over v0.3.0 is accepted once rollback is true.
  rollback["rollback"] = true;
  for (const auto& cmd : {signedCommand("v0.5.0", kSignedV050), rollback}) {
    auto d = deps();
    d.signing = loadUpdateSigning(keyFile);
    AutoUpdater u(std::move(d));
    ASSERT_TRUE(runToRestart(u, cmd)) << cmd.dump();
  }
  EXPECT_EQ(testing::readAll(program), kNewProgram);
  EXPECT_EQ(restarts, 2);
}

TEST_F(AutoUpdateTest, OnlyTheBackendsHostMayServePlainHttpAndGetsTheClientCertificate) {
  const std::string sha = sha256Hex(kNewProgram);
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::string url;
    std::string error;  // empty: fetched through the other-host client
  } cases[] = {
      {"another host name, http", "http://localhost:" + port + "/files/agent",
       "update refused: the download URL is not on the backend's host and not https: http://localhost:" + port +
           "/files/agent"},
      {"another port, http", "http://127.0.0.1:1/files/agent",
       "update refused: the download URL is not on the backend's host and not https: http://127.0.0.1:1/files/agent"},
      {"another host, https", "https://mirror.example/zarvo", "download failed: download failed with status 404"},
  };
  // The other-host client answers 404, so an https URL passes the host check and then fails at the
  // download.
  otherHost.respond(404, "no");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoUpdater u(deps());
    auto r = u.handleAutoUpdate({{"version", "v2"}, {"download_url", c.url}, {"sha256", sha}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  ASSERT_EQ(otherHost.requests().size(), 1u);
  EXPECT_EQ(otherHost.requests()[0].url, "https://mirror.example/zarvo");
  EXPECT_TRUE(server.requests().empty());
  // The backend's own host, in another spelling of the same address, goes through the agent client.
  AutoUpdater u(deps());
  // An upper-case scheme still counts as the backend's host, and that download goes through the
  // agent client.
  ASSERT_TRUE(runToRestart(u, {{"version", "v2"}, {"download_url", "HTTP://127.0.0.1:" + port + "/files/agent"},
                               {"sha256", sha}}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AutoUpdateTest, ADownloadAboveTheLimitFailsAndLeavesNothing) {
  auto d = deps();
  // kNewProgram is 17 bytes, more than the 10-byte limit.
  d.maxDownloadBytes = 10;
  AutoUpdater u(std::move(d));
  auto r = u.handleAutoUpdate(command("v2", "/files/agent", sha256Hex(kNewProgram)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "download failed: Get \"" + server.url("/files/agent") + "\": response body larger than 10 bytes");
  EXPECT_EQ(testing::readAll(program), "old program\n");
  EXPECT_EQ(leftoverFolders(), 0);
}

TEST_F(AutoUpdateTest, ASecondUpdateWhileOneRunsIsRefused) {
  // The first update's request will block on the server until release is set.
  gate = release.get_future().share();
  auto arrivedFuture = arrived.get_future();
  AutoUpdater u(deps());
  // Digest "0" makes the first update fail at the checksum after its download, so the program is
  // never swapped.
  auto first = std::async(std::launch::async, [&] { return u.handleAutoUpdate(command("v2", "/files/agent", "0")); });
  // A real-time wait, because the server thread does not use the fake clock.
  ASSERT_EQ(arrivedFuture.wait_for(5s), std::future_status::ready);  // real-time: bounded wait for the server thread
  auto second = u.handleAutoUpdate(command("v3", "/files/agent", sha256Hex(kNewProgram)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "update already in progress");
  release.set_value();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("checksum verification failed: checksum mismatch"));
  EXPECT_EQ(server.requests().size(), 1u);
  // Once the first has ended, the next one runs.
  ASSERT_TRUE(runToRestart(u, command("v3", "/files/agent", sha256Hex(kNewProgram))));
  EXPECT_EQ(testing::readAll(program), kNewProgram);
}

TEST_F(AutoUpdateTest, AFailedRestartIsReturnedUnchangedWithTheNewProgramInPlace) {
  // The program is already swapped and the success status already sent when restart runs, so the
  // failure leaves the new program in place.
  restartError = Error::unsupported("not supported by windows");
  AutoUpdater u(deps());
  auto r = runToRestart(u, command("v2", "/files/agent", sha256Hex(kNewProgram)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported by windows");
  EXPECT_EQ(testing::readAll(program), kNewProgram);
  EXPECT_TRUE(logs.contains("Auto-Update: restart failed, manual restart required: not supported by windows"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"auto_update_status success v2 Agent will restart now"}));
}

TEST_F(AutoUpdateTest, AStatusThatCannotBeSentIsLogged) {
  channel.setConnected(false);
  AutoUpdater u(deps());
  // The send fails because the channel is disconnected; the failure shows up in the log.
  u.sendAutoUpdateStatus("in_progress", "v2", "Download and installation started");
  EXPECT_TRUE(logs.contains("Auto-Update: failed to send status: WebSocket not connected"));
}

TEST(RestartAgent, FirstApplicableStrategyWins) {
  struct Case {
    const char* name;
    bool serviceManagers, plist, systemctl;
    std::string program;  // "" when exec is used
    std::vector<std::string> args;
    std::string line;
  };
  // Order traced: the plist makes launchctl kickstart win. Without it, a systemctl that can be
  // found is used. Otherwise exec of the executable path runs. With serviceManagers false, both
  // managers are skipped even when present.
  const Case cases[] = {
      {"launchd", true, true, true, "launchctl", {"kickstart", "-k", "system/com.zarvo.brevanter"},
       "Auto-Update: restarting via launchctl..."},
      {"systemd", true, false, true, "/usr/bin/systemctl", {"restart", "zarvo-brevanter"},
       "Auto-Update: restarting via systemctl..."},
      {"neither", true, false, false, "", {}, "Auto-Update: attempting exec restart..."},
      {"no service managers on this build", false, true, true, "", {}, "Auto-Update: attempting exec restart..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    testing::FakeProcessRunner runner;
    // Each spec the runner receives starts and exits with code 0, so a service-manager restart
    // succeeds.
    runner.next.started = true;
    runner.next.exitCode = 0;
    std::vector<std::string> execs;
    RestartDeps d;
    d.runner = &runner;
    d.serviceManagers = c.serviceManagers;
    d.fileExists = [&](const std::string& p) { return c.plist && p == "/Library/LaunchDaemons/com.zarvo.brevanter.plist"; };
    d.findProgram = [&](std::string_view name) -> std::optional<std::string> {
      if (c.systemctl && name == "systemctl") return std::string("/usr/bin/systemctl");
      return std::nullopt;
    };
    d.executablePath = [] { return Expected<std::string>(std::string("/opt/zarvo/agent")); };
    d.exec = [&](const std::string& p) {
      execs.push_back(p);
      // exec always fails here, so the exec cases return that error unchanged.
      return Error::unsupported("not supported by windows");
    };
    auto r = restartAgent(d);
    EXPECT_TRUE(logs.contains(c.line));
    if (c.program.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "not supported by windows");
      EXPECT_EQ(execs, (std::vector<std::string>{"/opt/zarvo/agent"}));
      EXPECT_TRUE(runner.specs().empty());
    } else {
      EXPECT_TRUE(r);
      ASSERT_EQ(runner.specs().size(), 1u);
      EXPECT_EQ(runner.specs()[0].program, c.program);
      EXPECT_EQ(runner.specs()[0].args, c.args);
      EXPECT_EQ(runner.specs()[0].timeLimit, 30s);
      EXPECT_TRUE(execs.empty());
    }
  }
  // A service manager that fails: its error comes back.
  testing::FakeProcessRunner runner;
  runner.next.started = true;
  // serviceManagers is left at its default here, and systemctl still runs; its exit code 1 becomes
  // the returned error.
  runner.next.exitCode = 1;
  RestartDeps d;
  d.runner = &runner;
  d.fileExists = [](const std::string&) { return false; };
  d.findProgram = [](std::string_view) { return std::optional<std::string>("systemctl"); };
  auto r = restartAgent(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec systemctl: exit status 1");
}

}  // namespace
}  // namespace zarvo::control
