/*
 * Exercises RemoteWorkAdapter, which takes remote-command and playbook requests as JSON and
 * returns the JSON text of the result, or nothing when the request cannot be read. The fixture
 * builds a real process runner on a fake clock, an executor with the default command policy, and a
 * playbook engine. All of them report to one audit sink that appends under a mutex.
 */
#include "app/remote_work.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "unit/platform/process_test_support.h"

namespace zarvo::app {
namespace {

using nlohmann::json;
using testing::childProgram;

class RemoteWorkTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  platform::SystemProcessRunner runner{clock};
  std::vector<json> audits;
  std::mutex mu;
  AuditSink sink = [this](const json& r) {
    std::lock_guard lock(mu);
    audits.push_back(r);
  };
  // Member order matters: executor, engine and work are each built from members declared above
  // them.
  automation::Executor executor{automation::defaultCommandPolicy(), sink, runner, clock};
  automation::PlaybookEngine engine{executor, sink, clock};
  RemoteWorkAdapter work{executor, engine};
};

TEST_F(RemoteWorkTest, RemoteCommandDataInResponseTextOut) {
  const json data = {{"request_id", "req-7"},
                     {"command", childProgram()},
                     {"args", {"out:hello", "err:oops", "exit:2"}},
                     {"max_output_bytes", 3}};
  // max_output_bytes of 3 cuts each stream to three bytes, "hello" to "hel" and "oops" to "oop",
  // and sets truncated.
  const auto text = work.runRemoteCommand(data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"request_id":"req-7","stdout":"hel","stderr":"oop","exit_code":2,"duration_ms":0,"truncated":true})");
  EXPECT_EQ(audits.size(), 1u);

  // A refused command still yields a response, carrying the policy's reason as error.
  const auto refused = work.runRemoteCommand(json{{"request_id", "r"}, {"command", "reboot"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused)["error"], "blocked by policy: reboot*");
  // A command that is not a string, or data that is not an object, yields no response at all.
  EXPECT_FALSE(work.runRemoteCommand(json{{"command", 5}}));
  EXPECT_FALSE(work.runRemoteCommand(json::array()));
}

TEST_F(RemoteWorkTest, PlaybookDataInExecutionTextOut) {
  const json playbook = {
      {"name", "demo"},
      {"variables", {{"who", "default"}}},
      {"steps",
       {{{"name", "say"}, {"action", "shell"}, {"params", {{"command", childProgram()}, {"args", "out:{{.who}}"}}},
         {"register", "said"}},
        {{"name", "check"}, {"action", "assert"}, {"params", {{"equals", "{{.said}}"}, {"actual", "world"}}}}}}};
  // The second argument overrides the playbook's default for who, and register stores the first
  // step's output under said for the assert step to compare.
  const auto text = work.runPlaybook(playbook, {{"who", "world"}});
  ASSERT_TRUE(text);
  const auto doc = json::parse(*text);
  EXPECT_EQ(doc["status"], "success") << *text;
  EXPECT_EQ(doc["variables"]["said"], "world");
  EXPECT_EQ(doc["steps"][1]["output"], "\"world\" == \"world\"");
  EXPECT_TRUE(text->starts_with(R"({"id":"exec-)"));

  EXPECT_FALSE(work.runPlaybook(json{{"steps", "nope"}}, {}));
  // A null playbook runs no steps and reports success.
  const auto empty = work.runPlaybook(nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::parse(*empty)["status"], "success");
  EXPECT_FALSE(work.cancelPlaybook("exec-0"));
}

// Before set() the deferred wrapper answers nothing; afterwards it forwards each request to the
// adapter it was given.
TEST_F(RemoteWorkTest, DeferredWorkDropsRequestsUntilTheEnginesExist) {
  DeferredRemoteWork deferred;
  const json data = {{"request_id", "r"}, {"command", childProgram()}, {"args", {"out:x"}}};
  EXPECT_FALSE(deferred.runRemoteCommand(data));
  EXPECT_FALSE(deferred.runPlaybook(nullptr, {}));
  deferred.set(&work);
  const auto text = deferred.runRemoteCommand(data);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["stdout"], "x");
}

}  // namespace
}  // namespace zarvo::app
