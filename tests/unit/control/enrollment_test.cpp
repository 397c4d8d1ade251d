// Enrollment with a scripted backend: the request as sent, the answers that succeed or fail, the
// files written (and not written), and the current key.
#include "control/enrollment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_http.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"
#include "platform/crypto.h"

namespace zarvo {
namespace {

using testing::FakeHttpClient;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The exact error returned when the enrollment token variable is empty.
constexpr const char* kTokenMissing =
    "enrollment token missing: set ZARVO_ENROLLMENT_TOKEN env var (generate in Trellvox → Pivra → Enrollment Tokens)";

// Wires enrollment to a fake HTTP client, credentials bound to a machine id file, an agent id path
// in folders that do not exist yet, and fixed host facts. This makes both the request body and the
// stored key predictable.
class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both builds implement the primitives: a failure here is a fault, never a reason to skip.
    auto r = platform::sha256("");
    ASSERT_TRUE(r) << r.error().text();
    KeySources s;
    s.machineIdFiles = {dir.file("machine-id")};
    testing::writeAll(dir.file("machine-id"), "m-1");
    credentials = std::make_unique<AgentCredentials>(s);
    deps.http = &http;
    // The trailing slash does not produce a doubled slash in the request URL checked below.
    deps.apiUrl = "https://backend.test/api/v1/";
    deps.agentIdFile = agentIdFile;
    deps.apiKey = &apiKey;
    deps.credentials = credentials.get();
    deps.hostFacts = [] {
      return EnrollmentHostFacts{"v0.4.1", "web-01", "10.0.0.5", "aa:bb:cc:dd:ee:ff", "Windows", "10.0.19045"};
    };
  }

  Expected<std::string> enroll() { return ensureAgentRegistered(Context::background(), deps); }

  TempDir dir;
  const std::string agentIdFile = dir.file("creds/sub/agent.id");
  const std::string keyFile = keyFilePath(agentIdFile);  // beside agent.id, in the platform's path form
  ScopedEnv idEnv{"ZARVO_AGENT_ID_FILE", agentIdFile};
  ScopedEnv token{"ZARVO_ENROLLMENT_TOKEN", "enroll_abc"};
  FakeHttpClient http;
  // The shared key starts equal to the enrollment token, so tests can tell whether enrollment
  // replaced it.
  SharedValue<std::string> apiKey{std::string("enroll_abc")};
  std::unique_ptr<AgentCredentials> credentials;
  EnrollmentDeps deps;
};

TEST_F(EnrollmentTest, SuccessWritesTheIdentityAndSwitchesTheKey) {
  // Both ID and id appear and id's value is used, while unknown fields and the text after the
  // object are ignored.
  http.respond(201, R"({"ID": "other", "id": "agent-7", "api_key": "zk-issued", "extra": [1]} trailing garbage)");
  LogCapture log;
  auto id = enroll();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "agent-7");
  EXPECT_EQ(apiKey.get(), "zk-issued");

  const auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://backend.test/api/v1/ingest/enroll");
  ASSERT_EQ(reqs[0].headers.size(), 1u);
  EXPECT_EQ(reqs[0].headers[0].name, "Content-Type");
  EXPECT_EQ(reqs[0].headers[0].value, "application/json");
  // The keys are sent in alphabetical order, the platform is the build's OS and architecture
  // joined by a slash, and the token comes from the environment variable.
  EXPECT_EQ(reqs[0].body,
            R"({"agent_version":"v0.4.1","hostname":"web-01","ip_address":"10.0.0.5","mac_address":"aa:bb:cc:dd:ee:ff",)"
            R"("os_name":"Windows","os_version":"10.0.19045","platform":")" + std::string(platform::buildOs()) + "/" +
                std::string(platform::buildArch()) + R"(","token":"enroll_abc"})");

  // The id is written with no line end, and the missing folders were created.
  EXPECT_EQ(testing::readAll(agentIdFile), "agent-7");
  const std::string stored = testing::readAll(keyFile);
  EXPECT_EQ(stored.find("zk-issued"), std::string::npos);
  // The key file holds only the encrypted form, which the same credentials open.
  EXPECT_EQ(*credentials->DecryptAPIKey(stored), "zk-issued");
  if (platform::buildOs() == "linux") {
    // 0600 whatever the umask. Windows gives the key file an access list instead.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(keyFile).permissions() & perms::all, perms::owner_read | perms::owner_write);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Agent API key persisted to " + keyFile});

  // The next start finds the identity and asks nobody.
  LogCapture again;
  // The id file alone answers the second call: no request is sent and the key stays as it was.
  EXPECT_EQ(*enroll(), "agent-7");
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(again.lines(), std::vector<std::string>{"Agent already enrolled: agent-7"});
}

TEST_F(EnrollmentTest, AgentIdFileDecidesWhetherToEnroll) {
  std::filesystem::create_directories(dir.file("creds/sub"));
  // A trailing line end and spaces are trimmed from the id before use.
  testing::writeAll(agentIdFile, "agent-9\n  ");
  EXPECT_EQ(*enroll(), "agent-9");
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(apiKey.get(), "enroll_abc");

  // White space only counts as not enrolled.
  testing::writeAll(agentIdFile, " \n");
  http.respond(200, R"({"id":"agent-10","api_key":"zk-x"})");
  EXPECT_EQ(*enroll(), "agent-10");
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(EnrollmentTest, FailuresLeaveFilesAndKeyAlone) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, std::string>> answer;  // none: a transport failure
    std::string error;
  };
  // Statuses outside 2xx fail with the status and body quoted verbatim, and unreadable or id-less
  // answers fail too. An empty error text means only failure is checked, not the wording.
  const std::vector<Case> cases = {
      {"199", std::pair{199, "early"}, "enrollment failed: 199 early"},
      {"300", std::pair{300, "moved\nsomewhere"}, "enrollment failed: 300 moved\nsomewhere"},
      {"401", std::pair{401, "invalid or already used enrollment token"},
       "enrollment failed: 401 invalid or already used enrollment token"},
      {"not JSON", std::pair{200, "<html>"}, ""},
      {"empty body", std::pair{200, ""}, "EOF"},
      {"id of the wrong type", std::pair{200, R"({"id": 7, "api_key": "zk-x"})"}, ""},
      {"empty id", std::pair{200, R"({"id": "", "api_key": "zk-x"})"}, "empty id returned from register"},
      {"no id", std::pair{200, R"({"api_key": "zk-x"})"}, "empty id returned from register"},
      {"transport", std::nullopt, "Post \"https://backend.test/api/v1/ingest/enroll\": dial tcp: refused"},
  };
  std::filesystem::create_directories(dir.file("creds/sub"));
  // A key file written beforehand shows that a failed enrollment leaves it untouched.
  testing::writeAll(keyFile, "previous-key-file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      http.respond(c.answer->first, c.answer->second);
    } else {
      http.failWith(Error::unavailable("dial tcp: refused").wrap("Post \"https://backend.test/api/v1/ingest/enroll\""));
    }
    LogCapture log;
    auto r = enroll();
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(agentIdFile));
    EXPECT_EQ(testing::readAll(keyFile), "previous-key-file");
    EXPECT_EQ(apiKey.get(), "enroll_abc");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(EnrollmentTest, TokenMissingSendsNothing) {
  ScopedEnv none("ZARVO_ENROLLMENT_TOKEN", "");
  auto r = enroll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTokenMissing);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(EnrollmentTest, MissingApiKeyIsStoredAsTheEmptyKey) {
  // Id in mixed case is accepted, and the absent api_key becomes the empty key, which is still
  // encrypted and stored.
  http.respond(200, R"({"Id": "agent-3"})");
  deps.hostFacts = nullptr;  // no facts at all: empty texts, not left out
  ASSERT_EQ(*enroll(), "agent-3");
  EXPECT_EQ(apiKey.get(), "");
  EXPECT_EQ(*credentials->DecryptAPIKey(testing::readAll(keyFile)), "");
  // Host facts that are absent are sent as empty strings rather than omitted.
  EXPECT_NE(http.requests()[0].body.find(R"("hostname":"","ip_address":"")"), std::string::npos);
}

TEST_F(EnrollmentTest, UnwritableFolderIsReportedNotHidden) {
  // A file where the credentials folder should be.
  testing::writeAll(dir.file("creds"), "in the way");
  http.respond(200, R"({"id":"agent-4","api_key":"zk-4"})");
  LogCapture log;
  auto id = enroll();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "agent-4");
  EXPECT_EQ(apiKey.get(), "zk-4");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARNING: Agent credentials not persisted to " + keyFile + ": mkdir "))
      << log.lines()[0];
}

}  // namespace
}  // namespace zarvo
