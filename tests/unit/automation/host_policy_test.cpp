/*
 * Tests parsing and loading of the host policy file and what is derived from it: the
 * remote-command gate, the playbook gate, the command policy, a JSON report and a log line.
 * Parsing accepts comments but refuses unknown or wrongly typed members and out-of-range numbers
 * with precise messages. Loading yields Defaults for a missing file, Loaded for a good one and
 * Refused for a broken file or a folder, and a refused policy closes both gates. The file's path
 * comes from an environment setting or a per-platform default.
 */
#include "automation/host_policy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::automation {
namespace {

using testing::TempDir;

#ifdef _WIN32
// An absolute root per platform, because write_roots refuses relative folders.
const std::string kRoot = "C:\\data";
#else
const std::string kRoot = "/data";
#endif
// The root as a JSON text, quotes included.
const std::string kRootJson = nlohmann::json(kRoot).dump();

TEST(HostPolicy, ParsesEveryMemberWithCommentsAllowed) {
  const std::string text = R"({
    // The owner's own words stay in the file.
    "remote_commands": false, "playbooks": true,
    "allowlist": ["ipconfig*", "systemctl status *"], "blocklist": ["curl*"],
    "max_timeout_seconds": 60, "max_output_bytes": 4096,
    "max_concurrent_commands": 2, "max_concurrent_playbooks": 0,
    /* only these */ "playbook_actions": ["assert", "shell"],
    "write_roots": [)" + kRootJson + R"(]
  })";
  auto p = parseHostPolicy(text);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->RemoteCommands);
  EXPECT_TRUE(p->Playbooks);
  EXPECT_EQ(p->Allowlist, (std::vector<std::string>{"ipconfig*", "systemctl status *"}));
  EXPECT_EQ(p->Blocklist, (std::vector<std::string>{"curl*"}));
  EXPECT_EQ(p->MaxTimeoutSeconds, 60);
  EXPECT_EQ(p->MaxOutputBytes, 4096);
  EXPECT_EQ(p->MaxConcurrentCommands, 2);
  EXPECT_EQ(p->MaxConcurrentPlaybooks, 0);
  EXPECT_EQ(p->PlaybookActions, (std::set<std::string>{"assert", "shell"}));
  EXPECT_EQ(p->WriteRoots, (std::vector<std::string>{kRoot}));

  // An empty object enables both kinds of work with caps of 8 and 4; PlaybookActions and
  // WriteRoots stay unset rather than becoming empty lists.
  auto empty = parseHostPolicy("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->RemoteCommands && empty->Playbooks);
  EXPECT_EQ(empty->MaxConcurrentCommands, 8);
  EXPECT_EQ(empty->MaxConcurrentPlaybooks, 4);
  EXPECT_FALSE(empty->PlaybookActions);
  EXPECT_FALSE(empty->WriteRoots);
}

TEST(HostPolicy, RefusesADocumentItDoesNotFullyUnderstand) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Member names are case-sensitive here, unlike request decoding; "Remote_Commands" is refused as
  // unknown.
  const Case cases[] = {
      {"", "not valid JSON: "},
      {"{\"allowlist\": [\"a\"]", "not valid JSON: "},
      {"[]", "the document must be a JSON object"},
      {"{\"remote_comands\": false}", "unknown member \"remote_comands\""},
      {"{\"Remote_Commands\": false}", "unknown member \"Remote_Commands\""},
      {"{\"remote_commands\": \"false\"}", "\"remote_commands\" must be true or false"},
      {"{\"playbooks\": 0}", "\"playbooks\" must be true or false"},
      {"{\"allowlist\": \"ipconfig*\"}", "\"allowlist\" must be a list of texts"},
      {"{\"blocklist\": [1]}", "\"blocklist\" must be a list of texts"},
      {"{\"max_timeout_seconds\": 0}", "\"max_timeout_seconds\" must be a whole number from 1 to 31536000"},
      {"{\"max_timeout_seconds\": 1.5}", "\"max_timeout_seconds\" must be a whole number from 1 to 31536000"},
      {"{\"max_output_bytes\": 18446744073709551615}", "\"max_output_bytes\" must be a whole number from 1 to 1073741824"},
      {"{\"max_concurrent_commands\": -1}", "\"max_concurrent_commands\" must be a whole number from 0 to 1024"},
      {"{\"playbook_actions\": [\"shell\", \"exec\"]}", "\"playbook_actions\" names an unknown action \"exec\""},
      {"{\"write_roots\": [\"relative/dir\"]}", "\"write_roots\" must hold absolute folders, not \"relative/dir\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseHostPolicy(c.text);
    ASSERT_FALSE(p);
    // starts_with because JSON parse errors carry the parser's own details after the fixed text.
    EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
  }
}

TEST(HostPolicy, MissingFileMeansDefaultsAndABrokenOneClosesRemoteWork) {
  TempDir dir;
  const std::string path = dir.file("policy.json");
  // A missing file is not an error: both gates stay open and the command policy keeps its 300 s
  // timeout cap.
  const auto missing = loadHostPolicy(path);
  EXPECT_EQ(missing.status, HostPolicyStatus::Defaults);
  EXPECT_EQ(remoteCommandGate(missing).refusal, "");
  EXPECT_EQ(playbookGate(missing).refusal, "");
  EXPECT_EQ(commandPolicyFor(missing).MaxTimeout, 300);
  EXPECT_EQ(hostPolicyJson(missing)["status"], "defaults");

  // Only the members given change: the allowlist and output cap reach the command policy, and the
  // timeout cap stays 300.
  testing::writeAll(path, R"({"allowlist": ["ipconfig*"], "max_output_bytes": 100, "max_concurrent_commands": 3,
                              "playbooks": false, "write_roots": [)" + kRootJson + R"(]})");
  const auto loaded = loadHostPolicy(path);
  ASSERT_EQ(loaded.status, HostPolicyStatus::Loaded) << loaded.error;
  const CommandPolicy c = commandPolicyFor(loaded);
  EXPECT_EQ(c.Allowlist, (std::vector<std::string>{"ipconfig*"}));
  EXPECT_EQ(c.MaxOutput, 100);
  EXPECT_EQ(c.MaxTimeout, 300);
  EXPECT_EQ(remoteCommandGate(loaded).maxConcurrent, 3);
  EXPECT_EQ(remoteCommandGate(loaded).refusal, "");
  // With playbooks off, the refusal names the policy file so its owner can find it.
  EXPECT_EQ(playbookGate(loaded).refusal, "playbooks are turned off by the host policy " + path);
  EXPECT_EQ(playbookGate(loaded).writeRoots, (std::vector<std::string>{kRoot}));
  const auto shown = hostPolicyJson(loaded);
  EXPECT_EQ(shown["status"], "loaded");
  EXPECT_EQ(shown["remote_commands"], true);
  EXPECT_EQ(shown["playbooks"], false);
  // With no playbook_actions configured, the report lists six actions.
  EXPECT_EQ(shown["playbook_actions"].size(), 6u);
  EXPECT_EQ(shown["write_roots"][0], kRoot);

  // A misspelt member ("remote_command") refuses the whole file.
  testing::writeAll(path, R"({"allowlist": ["ipconfig*"], "remote_command": true})");
  const auto broken = loadHostPolicy(path);
  EXPECT_EQ(broken.status, HostPolicyStatus::Refused);
  EXPECT_EQ(broken.error, "unknown member \"remote_command\"");
  // Both gates refuse with the same text, naming the file and the parse error.
  const std::string why = "refused: the host policy " + path + " cannot be used (unknown member \"remote_command\")";
  EXPECT_EQ(remoteCommandGate(broken).refusal, why);
  EXPECT_EQ(playbookGate(broken).refusal, why);
  // Nothing of a refused file applies, and the report says nothing runs.
  EXPECT_TRUE(commandPolicyFor(broken).Allowlist.empty());
  const auto refusedJson = hostPolicyJson(broken);
  EXPECT_EQ(refusedJson["status"], "refused");
  EXPECT_EQ(refusedJson["error"], broken.error);
  EXPECT_EQ(refusedJson["remote_commands"], false);
  EXPECT_EQ(refusedJson["playbooks"], false);
  EXPECT_NE(hostPolicyLogLine(broken).find("every remote command and playbook is refused"), std::string::npos);

  // A folder where the file should be is no policy either.
  const auto folder = loadHostPolicy(dir.path().string());
  EXPECT_EQ(folder.status, HostPolicyStatus::Refused);
}

TEST(HostPolicy, PathComesFromTheSettingOrTheBuildsDefault) {
  {
    // nullopt removes the setting for this scope, so the built-in default path applies.
    testing::ScopedEnv unset("ZARVO_POLICY_FILE", std::nullopt);
#ifdef _WIN32
    EXPECT_EQ(hostPolicyPath(), "C:\\ProgramData\\ZARVO-Brevanter\\policy.json");
#else
    EXPECT_EQ(hostPolicyPath(), "/etc/zarvo-brevanter/policy.json");
#endif
  }
  // The setting's value is returned as given, without checking that the file exists.
  testing::ScopedEnv set("ZARVO_POLICY_FILE", "/x/p.json");
  EXPECT_EQ(hostPolicyPath(), "/x/p.json");
}

}  // namespace
}  // namespace zarvo::automation
