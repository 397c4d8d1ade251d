// API key rotation on real files in a temp folder: the environment file rewrite, the candidate
// order, the encrypted key file, the current key and the closed connection.
#include "control/key_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_channel.h"
#include "fakes/fake_http.h"
#include "fakes/test_support.h"
#include "pipeline/breaker.h"
#include "pipeline/upload.h"
#include "platform/build_info.h"

namespace zarvo::control {
namespace {

using testing::FakeClock;
using testing::FakeControlChannel;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The rewrite drops comments, blank lines, lines without '=' and the API_KEY entry, even with
// blanks around it. It then writes a header with the given time, a blank line, the new key and the
// remaining entries, which here come out in name order.
TEST(RewriteEnvFile, KeepsOnlyTheOtherEntries) {
  const std::string previous =
      "# written by hand\n"
      "ZARVO_QUEUE=/var/lib/q.jsonl\n"
      "this line has no equals sign\n"
      "  API_KEY=zk-old  \n"
      "\n"
      "ZARVO_API_KEY=zk-env\n"
      "TOKEN_URL=https://x/?a=b=c\n"
      "ZARVO_QUEUE=/data/q.jsonl\n";
  EXPECT_EQ(rewriteEnvFile(previous, "zk-new", "2024-05-06T09:08:09+02:00"),
            "# ZARVO Brevanter Agent Configuration\n"
            "# Last updated: 2024-05-06T09:08:09+02:00\n"
            "\n"
            "API_KEY=zk-new\n"
            "TOKEN_URL=https://x/?a=b=c\n"  // everything after the first "=" is the value
            "ZARVO_API_KEY=zk-env\n"        // the other key name stays as it was
            "ZARVO_QUEUE=/data/q.jsonl\n");  // a later entry of a name wins
  // Empty input still yields the full header and the key line.
  EXPECT_EQ(rewriteEnvFile("", "k", "t"), "# ZARVO Brevanter Agent Configuration\n# Last updated: t\n\nAPI_KEY=k\n");
}

// Two fixed system paths, then a per-user path built from HOME; without HOME the last path becomes
// relative.
TEST(EnvFileCandidates, FollowHomeAndAreNoneOnWindows) {
  ScopedEnv home("HOME", "/home/agent");
  const auto c = defaultEnvFileCandidates();
  if (platform::buildOs() == "windows") {
    EXPECT_TRUE(c.empty());
    return;
  }
  EXPECT_EQ(c, (std::vector<std::string>{"/etc/zarvo-brevanter/agent.env", "/usr/local/etc/zarvo-brevanter/agent.env",
                                         "/home/agent/.zarvo-brevanter/agent.env"}));
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(defaultEnvFileCandidates().back(), ".zarvo-brevanter/agent.env");
}

class KeyRotationTest : public ::testing::Test {
 protected:
  // Credentials are built from a machine-id file in the temp folder and a fixed hostname rather
  // than the host's own.
  KeyRotationTest() {
    testing::writeAll(agentIdFile, "agent-7");
    testing::writeAll(dir.file("machine-id"), "machine-1\n");
    KeySources s;
    s.machineIdFiles = {dir.file("machine-id")};
    s.hostname = [] { return std::string("host-a"); };
    credentials = std::make_unique<AgentCredentials>(s);
  }

  KeyRotationDeps deps(std::vector<std::string> candidates) {
    KeyRotationDeps d;
    d.apiKey = &apiKey;
    d.credentials = credentials.get();
    d.channel = &channel;
    d.clock = &clock;
    d.keyFile = keyFile;
    d.envFileCandidates = std::move(candidates);
    return d;
  }

  TempDir dir;
  const std::string agentIdFile = dir.file("agent.id");
  const std::string keyFile = dir.file("agent.key");
  // Declared after agentIdFile, which it reads at construction. It points ZARVO_AGENT_ID_FILE at
  // the temp file for the test's lifetime.
  ScopedEnv idEnv{"ZARVO_AGENT_ID_FILE", agentIdFile};
  std::unique_ptr<AgentCredentials> credentials;
  SharedValue<std::string> apiKey{std::string("zk-old")};
  FakeControlChannel channel;
  FakeClock clock;
  LogCapture logs;
};

TEST_F(KeyRotationTest, FirstWritableCandidateWinsAndTheKeyFileIsEncrypted) {
  // The first candidate's folder cannot be made (a file stands where a folder would have to be).
  testing::writeAll(dir.file("blocker"), "");
  // A path under a regular file, so its folders cannot be created.
  const std::string unmakeable = (dir.path() / "blocker" / "etc" / "agent.env").string();
  const std::string first = (dir.path() / "usr-local" / "zarvo-brevanter" / "agent.env").string();
  const std::string second = dir.file("home-agent.env");
  testing::writeAll(second, "API_KEY=zk-untouched\n");
  channel.setConnected(true);

  // The folders of first do not exist yet and must be created. second already holds a key and must
  // stay untouched because first succeeds.
  KeyRotation rotation(deps({unmakeable, first, second}));
  ASSERT_TRUE(rotation.handleAPIKeyRotation("zk-new-key-0123456789"));

  EXPECT_EQ(channel.closes(), 1);
  // len=21 is the length of zk-new-key-0123456789 (3 + 4 + 4 + 10). The unmakeable candidate
  // leaves no line of its own, and the key itself appears in no line.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"API Key Rotation: updating to new key (len=21)",
                                      "API Key Rotation: saved new key to " + first,
                                      "API Key Rotation: encrypted key saved to " + keyFile,
                                      "API Key Rotation: closing WebSocket to reconnect with new key",
                                      "API Key Rotation: completed successfully"}));
  EXPECT_EQ(apiKey.get(), "zk-new-key-0123456789");
  const std::string env = testing::readAll(first);
  EXPECT_TRUE(env.starts_with("# ZARVO Brevanter Agent Configuration\n# Last updated: 2023-11-1"));
  // The env file is the rewrite of an empty file: header, blank line, key.
  EXPECT_TRUE(env.ends_with("\n\nAPI_KEY=zk-new-key-0123456789\n"));
  EXPECT_EQ(testing::readAll(second), "API_KEY=zk-untouched\n");

  const std::string stored = testing::readAll(keyFile);
  // The key file holds no plaintext, yet it decrypts back to the key, and the credentials' token
  // lookup now returns the new key.
  EXPECT_EQ(stored.find("zk-new"), std::string::npos);
  EXPECT_EQ(credentials->DecryptAPIKey(stored).value_or(""), "zk-new-key-0123456789");
  EXPECT_EQ(credentials->loadAgentToken(agentIdFile), "zk-new-key-0123456789");
  if (platform::buildOs() != "windows") {
    using std::filesystem::perms;
    for (const auto& path : {first, keyFile}) {
      SCOPED_TRACE(path);
      // Both files end up readable and writable by the owner only.
      EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all, perms::owner_read | perms::owner_write);
    }
  }
}

// Uploader and rotation share one SharedValue, so an upload after rotation carries the new key
// without a rebuild. deps({}) gives no env file candidates.
TEST_F(KeyRotationTest, TheNextUploadCarriesTheNewKey) {
  testing::FakeHttpClient http;
  http.respond(200);
  http.respond(200);
  CircuitBreaker breaker{uploadBreakerSettings(), clock};
  SharedValue<std::string> currentAgent{std::string("agent-7")};
  pipeline::UploadDeps up;
  up.http = &http;
  up.apiUrl = "https://backend.test/api/v1";
  up.clock = &clock;
  up.breaker = &breaker;
  up.apiKey = &apiKey;  // the one current key, as the composition root shares it
  up.agentId = &currentAgent;
  pipeline::Uploader uploader(up);
  const std::vector<std::string> batch{R"({"message":"m"})"};
  ASSERT_TRUE(uploader.uploadLogs(Context::background(), batch));
  KeyRotation rotation(deps({}));
  ASSERT_TRUE(rotation.handleAPIKeyRotation("zk-rotated"));
  ASSERT_TRUE(uploader.uploadLogs(Context::background(), batch));
  const auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto key = [](const platform::HttpRequest& r) {
    for (const auto& h : r.headers) {
      if (h.name == "X-API-Key") return h.value;
    }
    return std::string();
  };
  EXPECT_EQ(key(reqs[0]), "zk-old");
  EXPECT_EQ(key(reqs[1]), "zk-rotated");
}

// A directory at the candidate path makes the write fail. The failure is logged with its reason
// after the colon, and the next candidate is written.
TEST_F(KeyRotationTest, AFileThatCannotBeWrittenIsLoggedAndTheNextIsTried) {
  const std::string isADir = dir.file("taken.env");
  std::filesystem::create_directories(std::filesystem::path(isADir) / "sub");
  const std::string next = dir.file("next.env");
  KeyRotation rotation(deps({isADir, next}));
  ASSERT_TRUE(rotation.handleAPIKeyRotation("zk-second-key"));
  EXPECT_TRUE(logs.contains("API Key Rotation: failed to save to " + isADir + ": "));
  EXPECT_TRUE(logs.contains("API Key Rotation: saved new key to " + next));
}

// Both the env file and the key file sit under a regular file, so neither can be written. The key
// is still switched in memory and the connection still closed.
TEST_F(KeyRotationTest, NothingPersistedStillSwitchesAndCloses) {
  testing::writeAll(dir.file("blocker"), "");
  auto d = deps({(dir.path() / "blocker" / "a.env").string()});
  d.keyFile = (dir.path() / "blocker" / "agent.key").string();
  KeyRotation rotation(std::move(d));
  ASSERT_TRUE(rotation.handleAPIKeyRotation("zk-third-key"));
  EXPECT_EQ(apiKey.get(), "zk-third-key");
  EXPECT_TRUE(logs.contains("API Key Rotation: WARNING - could not persist key to disk, will use for this session only"));
  // Closed even though the fake channel was never marked connected.
  EXPECT_EQ(channel.closes(), 1);
  EXPECT_TRUE(logs.contains("API Key Rotation: completed successfully"));
}

// An empty key is refused before any file, the shared key or the connection is touched, and
// nothing is logged.
TEST_F(KeyRotationTest, AnEmptyKeyChangesNothing) {
  const std::string env = dir.file("agent.env");
  KeyRotation rotation(deps({env}));
  auto r = rotation.handleAPIKeyRotation("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "new API key is empty");
  EXPECT_EQ(apiKey.get(), "zk-old");
  EXPECT_EQ(channel.closes(), 0);
  EXPECT_FALSE(std::filesystem::exists(env));
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(KeyRotationTest, AKeyThatIsNotWellFormedIsRefusedAndTheOldOneStaysEverywhere) {
  // A key with a line break would write lines of the sender's choosing into the file a service
  // manager loads, and could never be sent in a header again.
  const std::string env = dir.file("agent.env");
  const std::string envBefore = "# kept\nAPI_KEY=zk-old\nTENANT_ID=t-1\n";
  testing::writeAll(env, envBefore);
  // The key file is seeded with an encryption of the old key, so any write during a refusal would
  // show as a changed file.
  const std::string keyBefore = *credentials->EncryptAPIKey("zk-old");
  testing::writeAll(keyFile, keyBefore);
  channel.setConnected(true);
  // Every case must reach the same refusal. The length bounds count the whole key: zk-1234 has 7
  // characters and zk- plus 4094 has 4097.
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"line feed", "zk-good-part\nLD_PRELOAD=/tmp/x.so"},
      {"carriage return", "zk-good-part\r"},
      {"blank", "zk-good part"},
      {"tab", "zk-good\tpart"},
      {"nul", std::string("zk-good\0part", 12)},
      {"delete", "zk-good\x7fpart"},
      {"not ascii", "zk-g\xc3\xa9od-part"},
      {"too short", "zk-1234"},
      {"too long", "zk-" + std::string(4094, 'a')},
  };
  // One rotation object takes every case, so the checks after the loop also show that no refusal
  // left anything behind.
  KeyRotation rotation(deps({env}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rotation.handleAPIKeyRotation(c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "new API key refused: it must be 8 to 4096 printable ASCII characters without white space");
  }
  EXPECT_EQ(apiKey.get(), "zk-old");
  EXPECT_EQ(testing::readAll(env), envBefore);
  EXPECT_EQ(testing::readAll(keyFile), keyBefore);
  EXPECT_EQ(channel.closes(), 0);
  EXPECT_TRUE(logs.lines().empty());
  // The bounds themselves are taken.
  EXPECT_TRUE(isWellFormedApiKey("zk-12345"));
  // zk-12345 has 8 characters and zk- plus 4093 has 4096. '~' is the highest printable ASCII
  // character, while 0x7f was refused above.
  EXPECT_TRUE(isWellFormedApiKey("zk-" + std::string(4093, '~')));
}

}  // namespace
}  // namespace zarvo::control
