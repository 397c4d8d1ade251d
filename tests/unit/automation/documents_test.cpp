/*
 * Checks how remote-command requests and playbooks are decoded from parsed JSON, and how responses
 * and playbook executions are encoded back to JSON text. Decoding matches member names in any
 * case, ignores unknown members and fails on a wrong type. Encoding writes members in a fixed
 * order, leaves out an empty error and sorts variables by name.
 */
#include "automation/documents.h"

#include <gtest/gtest.h>

namespace zarvo::automation {
namespace {

using nlohmann::json;

TEST(AutomationDocuments, RequestsDecodeWithMembersInAnyCaseAndFailOnWrongTypes) {
  // "Request_ID" and "ARGS" match despite their case, and the unknown "extra" member is ignored
  // rather than refused.
  const auto req = decodeRemoteCommandRequest(json::parse(R"({
    "Request_ID": "r1", "command": "ipconfig", "ARGS": ["/all", null], "timeout_seconds": 10,
    "max_output_bytes": 100, "environment": {"A": "1"}, "work_dir": "C:\\tmp", "extra": [1]})"));
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->RequestID, "r1");
  // The null element of ARGS decodes as an empty string, so the argument count is kept.
  EXPECT_EQ(req->Args, (std::vector<std::string>{"/all", ""}));
  EXPECT_EQ(req->Timeout, 10);
  EXPECT_EQ(req->MaxOutput, 100);
  EXPECT_EQ(req->Environment.at("A"), "1");
  EXPECT_EQ(req->WorkDir, "C:\\tmp");
  // A JSON null document decodes successfully instead of failing.
  EXPECT_TRUE(decodeRemoteCommandRequest(nullptr));
  // In order: args as one string instead of a list, a fractional timeout, a non-string environment
  // value, and a top-level array instead of an object.
  for (const char* bad : {R"({"args": "ls -l"})", R"({"timeout_seconds": 1.5})", R"({"environment": {"A": 1}})",
                          R"(["command"])"}) {
    EXPECT_FALSE(decodeRemoteCommandRequest(json::parse(bad))) << bad;
  }

  // The step whose "when" is null must come out with no condition at all, as checked below.
  const auto pb = decodePlaybook(json::parse(R"({
    "name": "p", "Variables": {"x": "1"}, "triggers": [{"type": "manual", "event_match": {"k": "v"}}],
    "steps": [{"name": "s", "action": "shell", "params": {"command": "ls"}, "when": {"OS": "windows"},
               "register": "out", "retries": 2, "timeout": 5},
              {"name": "t", "action": "assert", "when": null}],
    "on_failure": [{"name": "u", "action": "file_write"}]})"));
  ASSERT_TRUE(pb) << pb.error().text();
  ASSERT_EQ(pb->Steps.size(), 2u);
  EXPECT_EQ(pb->Steps[0].Condition->OS, "windows");
  EXPECT_EQ(pb->Steps[0].Register, "out");
  EXPECT_EQ(pb->Steps[0].Retries, 2);
  EXPECT_EQ(pb->Steps[0].Timeout, 5);
  EXPECT_FALSE(pb->Steps[1].Condition);
  EXPECT_EQ(pb->OnFailure.at(0).Name, "u");
  EXPECT_EQ(pb->Triggers.at(0).EventMatch.at("k"), "v");
  // Each fails on one wrong type: steps as an object, a non-string param value, "when" as a
  // string, retries as a string, a number in on_failure, and a top-level string.
  for (const char* bad : {R"({"steps": {}})", R"({"steps": [{"params": {"a": 1}}]})", R"({"steps": [{"when": "x"}]})",
                          R"({"steps": [{"retries": "2"}]})", R"({"on_failure": [3]})", R"("playbook")"}) {
    EXPECT_FALSE(decodePlaybook(json::parse(bad))) << bad;
  }
}

TEST(AutomationDocuments, ResultsEncodeInDeclaredOrderLeavingEmptyErrorsOut) {
  // Fields in order: request id, stdout, stderr, exit code, duration in ms, truncated, error; the
  // empty error must not appear in the text.
  RemoteCommandResponse r{"r1", "<out>", "", 3, 12, false, ""};
  EXPECT_EQ(encodeRemoteCommandResponse(r),
            R"({"request_id":"r1","stdout":"\u003cout\u003e","stderr":"","exit_code":3,"duration_ms":12,"truncated":false})");
  r.Error = "command timed out";
  EXPECT_TRUE(encodeRemoteCommandResponse(r).ends_with(R"("truncated":false,"error":"command timed out"})"));

  PlaybookExecution e;
  e.ID = "exec-1";
  e.PlaybookName = "p";
  // 1700000000 seconds is 20 seconds past a whole minute, so the local text shows ":20" followed
  // by a fraction that keeps the extra 120 ns (".000000120").
  e.StartTime = WallTime(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120);
  e.EndTime = WallTime(std::chrono::seconds(1700000001));
  e.Status = "success";
  // Given b before a, yet the encoded text lists "a" first.
  e.Variables = {{"b", "2"}, {"a", "1"}};
  // Only the second step, whose error is non-empty, gets an "error" member in the output.
  e.Steps = {{"s", "assert", "success", "ok", 5, ""}, {"t", "shell", "failed", "", 0, "exit code 1"}};
  const std::string text = encodePlaybookExecution(e);
  const std::string start = formatLocalNano(e.StartTime);
  EXPECT_EQ(text, R"({"id":"exec-1","playbook_name":"p","start_time":")" + start + R"(","end_time":")" +
                      formatLocalNano(e.EndTime) +
                      R"(","steps":[{"name":"s","action":"assert","status":"success","output":"ok","duration_ms":5},)"
                      R"({"name":"t","action":"shell","status":"failed","output":"","duration_ms":0,"error":"exit code 1"}],)"
                      R"("status":"success","variables":{"a":"1","b":"2"}})");
  EXPECT_NE(start.find(":20.00000012"), std::string::npos) << start;
}

}  // namespace
}  // namespace zarvo::automation
