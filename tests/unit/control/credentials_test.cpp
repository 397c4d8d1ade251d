// Key storage round trips, the key derivation's inputs, and the key lookup order with its log
// lines (which never carry a character of the key).
#include "control/credentials.h"

#include <gtest/gtest.h>

#include "fakes/test_support.h"
#include "platform/crypto.h"

namespace zarvo {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Each test gets a fresh temporary folder holding a machine id file and an agent id file. The
// agent id variable points into that folder, and the four key variables are cleared so values from
// the surrounding environment cannot reach the key lookup.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both builds implement the primitives: a failure here is a fault, never a reason to skip.
    auto r = platform::sha256("");
    ASSERT_TRUE(r) << r.error().text();
    // The machine id is written with a trailing line end and the agent id without one. The
    // derivation test hashes the machine id without the line end, while a line end added to the
    // agent id changes the key.
    testing::writeAll(machineIdFile, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    testing::writeAll(agentIdFile, "agent-1");
  }

  // Lists two machine id candidates: the real file or a missing one, then a file that stays
  // missing unless a test writes it. It also sets a host name callback returning the given name
  // and a fallback agent id file whose folder is not created here. With withMachineId false,
  // neither listed file exists, so the host name is used.
  KeySources sources(std::string hostname = "host-a", bool withMachineId = true) {
    KeySources s;
    s.machineIdFiles = {dir.file(withMachineId ? "machine-id" : "absent-1"), dir.file("absent-2")};
    s.hostname = [hostname] { return hostname; };
    s.fallbackAgentIdFile = dir.file("fallback/agent.id");
    return s;
  }

  TempDir dir;
  // These members are initialised after dir because they are declared after it, so dir.file
  // already has its folder. The key file sits beside agent.id, where both token loaders look for
  // it.
  const std::string machineIdFile = dir.file("machine-id");
  const std::string agentIdFile = dir.file("agent.id");
  const std::string keyFile = dir.file("agent.key");
  ScopedEnv idEnv{"ZARVO_AGENT_ID_FILE", agentIdFile};
  ScopedEnv k1{"ZARVO_API_KEY", std::nullopt};
  ScopedEnv k2{"AGENT_TOKEN", std::nullopt};
  ScopedEnv k3{"API_KEY", std::nullopt};
  ScopedEnv k4{"TRELLVOX_API_KEY", std::nullopt};
};

TEST_F(CredentialsTest, EncryptedFormRoundTripsWithAFreshNonce) {
  AgentCredentials c(sources());
  // 3 prefix characters plus 37 gives the 40 used in the size check below.
  const std::string key = "zk-" + std::string(37, 'q');  // 40 characters
  auto a = c.EncryptAPIKey(key);
  auto b = c.EncryptAPIKey(key);
  ASSERT_TRUE(a && b);
  // Encrypting the same key twice gives different stored texts, so each call draws its own nonce.
  EXPECT_NE(*a, *b);
  // Worked: 40 + 28 = 68 bytes, ceil(68 / 3) = 23 groups, and 23 * 4 = 92 characters.
  EXPECT_EQ(a->size(), 92u);  // 4 * ceil((40 + 28) / 3)
  EXPECT_EQ(a->find(key), std::string::npos);
  EXPECT_EQ(*c.DecryptAPIKey(*a), key);
  EXPECT_EQ(*c.DecryptAPIKey(*b), key);
  // The empty key round trips as well, which the lookup-order test relies on.
  EXPECT_EQ(*c.DecryptAPIKey(*c.EncryptAPIKey("")), "");
}

TEST_F(CredentialsTest, DecryptionFailures) {
  AgentCredentials c(sources());
  std::string stored = *c.EncryptAPIKey("zk-abc");
  // Flipping one base64 character inside the stored form alters a decoded byte. Decoding still
  // succeeds, so the failure must come from authentication.
  stored[20] = stored[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::string error;
  };
  // 11 bytes are rejected by length before any decryption, while 12 bytes pass that check and fail
  // authentication, so the length floor is 12. The bad base64 text fails at its first space,
  // position 3.
  const std::vector<Case> cases = {
      {platform::base64Encode(std::string(11, 'x')), "ciphertext too short"},
      {platform::base64Encode(std::string(12, 'x')), "cipher: message authentication failed"},
      {stored, "cipher: message authentication failed"},
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const auto& cs : cases) {
    auto r = c.DecryptAPIKey(cs.stored);
    ASSERT_FALSE(r) << cs.stored;
    EXPECT_EQ(r.error().text(), cs.error);
  }
}

TEST_F(CredentialsTest, KeyIsDerivedFromMachineIdentityAgentIdBytesAndTheLabel) {
  AgentCredentials c(sources());
  auto key = c.GetEncryptionKey();
  ASSERT_TRUE(key);
  // The key is a SHA-256 over the machine id text without its line end, the agent id bytes and the
  // fixed label, joined with no separator.
  EXPECT_EQ(*key, *platform::sha256("3d1219c7c4c5404aaa1f6d2a48adfda4" "agent-1" "zarvo-agent-key-v1"));

  const std::string stored = *c.EncryptAPIKey("zk-bound");
  // Another enrollment's id file cannot open it.
  testing::writeAll(agentIdFile, "agent-1\n");
  EXPECT_FALSE(c.DecryptAPIKey(stored));
  testing::writeAll(agentIdFile, "agent-1");
  EXPECT_TRUE(c.DecryptAPIKey(stored));

  // With a machine id file the host name plays no part.
  EXPECT_TRUE(AgentCredentials(sources("host-b")).DecryptAPIKey(stored));
}

TEST_F(CredentialsTest, WithoutMachineIdFilesTheHostNameBindsTheKey) {
  AgentCredentials before(sources("host-a", false));
  EXPECT_EQ(before.GetMachineID(), "host-a");
  const std::string stored = *before.EncryptAPIKey("zk-bound");
  EXPECT_TRUE(AgentCredentials(sources("host-a", false)).DecryptAPIKey(stored));
  EXPECT_FALSE(AgentCredentials(sources("host-b", false)).DecryptAPIKey(stored));

  // The first readable machine id file wins, even when it holds only white space.
  testing::writeAll(dir.file("absent-2"), " \n");
  // The file now exists with only white space, which trims to the empty string. That empty string
  // is used as the machine id instead of falling back to the host name.
  EXPECT_EQ(AgentCredentials(sources("host-a", false)).GetMachineID(), "");
}

TEST_F(CredentialsTest, LoadAgentTokenLookupOrder) {
  AgentCredentials c(sources());
  const std::string encrypted = *c.EncryptAPIKey("zk-from-encrypted");
  const std::string emptyEncrypted = *c.EncryptAPIKey("");
  std::string altered = encrypted;
  // Flipping character 30 gives a stored form that fails authentication and must fall through to
  // the environment.
  altered[30] = altered[30] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::optional<std::string> keyFile;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;
    std::vector<std::string> lines;
  };
  const std::string fromEnv = "Agent API key loaded from ZARVO_API_KEY environment variable";
  // Plaintext is recognised by the three lower-case prefixes, and the logged length is counted
  // after trimming. A key file that fails to decrypt, decrypts to an empty key, or is blank falls
  // through to ZARVO_API_KEY. Environment values are used untrimmed, and AGENT_TOKEN is preferred
  // over API_KEY.
  const std::vector<Case> cases = {
      {"plaintext zk- with a line end", "zk-abc123\n", {{"ZARVO_API_KEY", "env-key"}}, "zk-abc123",
       {"INFO: Agent token loaded from " + keyFile + " (plaintext format, 9 characters)"}},
      {"plaintext zarvo_", "  zarvo_k  ", {}, "zarvo_k",
       {"INFO: Agent token loaded from " + keyFile + " (plaintext format, 7 characters)"}},
      {"plaintext trlvx_", "trlvx_k", {}, "trlvx_k",
       {"INFO: Agent token loaded from " + keyFile + " (plaintext format, 7 characters)"}},
      {"encrypted form", encrypted + "\n", {{"ZARVO_API_KEY", "env-key"}}, "zk-from-encrypted",
       {"Agent token loaded and decrypted from " + keyFile}},
      {"upper-case prefix is not plaintext", "ZK-abc", {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"white space only", " \n\t", {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"missing file", std::nullopt, {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"encrypted empty key", emptyEncrypted, {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"altered ciphertext", altered, {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"too short", platform::base64Encode("12345678901"), {{"ZARVO_API_KEY", "env-key"}}, "env-key", {fromEnv}},
      {"environment value as given", std::nullopt, {{"ZARVO_API_KEY", " spaced "}}, " spaced ", {fromEnv}},
      {"new name wins over the old", std::nullopt, {{"ZARVO_API_KEY", "new"}, {"API_KEY", "old"}}, "new", {fromEnv}},
      {"deprecated in order", std::nullopt, {{"API_KEY", "b"}, {"AGENT_TOKEN", "a"}}, "a",
       {"WARNING: Agent API key loaded from DEPRECATED variable AGENT_TOKEN - please migrate to ZARVO_API_KEY"}},
      {"only TRELLVOX_API_KEY", std::nullopt, {{"TRELLVOX_API_KEY", "t"}}, "t",
       {"WARNING: Agent API key loaded from DEPRECATED variable TRELLVOX_API_KEY - please migrate to ZARVO_API_KEY"}},
      {"nothing anywhere", " ", {}, "",
       {"WARNING: No agent API key found in " + keyFile + " or ZARVO_API_KEY environment variable",
        "HINT: Set ZARVO_API_KEY=enroll_... in agent.env for first-time enrollment"}},
  };
  // Each case starts with no key file, writes one only if the case gives one, and sets its
  // variables just for this iteration before comparing the token and the exact log lines.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::filesystem::remove(keyFile);
    if (cs.keyFile) testing::writeAll(keyFile, *cs.keyFile);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : cs.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    LogCapture log;
    EXPECT_EQ(c.loadAgentToken(agentIdFile), cs.want);
    EXPECT_EQ(log.lines(), cs.lines);
  }
}

// getAgentToken logs nothing, and the variables it reads are ZARVO_API_KEY and the key file.
TEST_F(CredentialsTest, GetAgentTokenIsQuietAndIgnoresTheDeprecatedNames) {
  AgentCredentials c(sources());
  LogCapture log;
  {
    ScopedEnv old("TRELLVOX_API_KEY", "t");
    // Only a deprecated variable is set, so nothing is found.
    EXPECT_EQ(c.getAgentToken(), "");
    ScopedEnv current("ZARVO_API_KEY", "env-key");
    EXPECT_EQ(c.getAgentToken(), "env-key");
    testing::writeAll(keyFile, *c.EncryptAPIKey("zk-stored"));
    // A stored key file takes precedence over the environment variable.
    EXPECT_EQ(c.getAgentToken(), "zk-stored");
  }
  // Without ZARVO_AGENT_ID_FILE the fixed Linux path's folder is looked in.
  ScopedEnv unset("ZARVO_AGENT_ID_FILE", std::nullopt);
  std::filesystem::create_directories(dir.file("fallback"));
  testing::writeAll(dir.file("fallback/agent.key"), "zk-fallback");
  EXPECT_EQ(c.getAgentToken(), "zk-fallback");
  // The empty log covers every call above, including the successful ones.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zarvo
