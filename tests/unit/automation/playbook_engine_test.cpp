/*
 * Checks the playbook engine end to end against a fake clock, a real process runner and an audit
 * sink that records every audit it gets. Each test builds a Playbook of steps, runs it through
 * PlaybookEngine::Run or a single executeStep, and then checks the returned execution, its JSON
 * encoding and the order of the audit records. Tests that wait on retries run the playbook on a
 * second thread with std::async. The main thread waits for the fake clock's sleep calls, then
 * advances the clock or cancels the run. The fixture's members depend on one another in
 * declaration order: the clock, then the runner, the sink, the executor and the engine.
 */
#include "automation/playbook_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"
#include "unit/platform/process_test_support.h"
#include "test_paths.h"

namespace zarvo::automation {
namespace {

using namespace std::chrono_literals;
using testing::childProgram;
using testing::FakeClock;
using testing::printedArgs;
using testing::readAll;
using testing::TempDir;

// Builds a step from its three parts; Register, Condition, Retries and Timeout keep their
// defaults.
PlaybookStep step(std::string name, std::string action, std::map<std::string, std::string> params) {
  PlaybookStep s;
  s.Name = std::move(name);
  s.Action = std::move(action);
  s.Params = std::move(params);
  return s;
}
// An "assert" step whose expression "1" holds, so it always succeeds; failing's "0" always fails
// with "assertion failed: 0".
PlaybookStep passing(std::string name) { return step(std::move(name), "assert", {{"expr", "1"}}); }
PlaybookStep failing(std::string name) { return step(std::move(name), "assert", {{"expr", "0"}}); }

class PlaybookEngineTest : public ::testing::Test {
 protected:
  // The audits' actions ("event.action", or the step name for step records), in order.
  std::vector<std::string> auditTrail() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r["dataset"] != "playbook_execution") continue;
      out.push_back(r["event.action"] == "playbook_step" ? "step:" + r["automation.playbook.step"].get<std::string>()
                                                         : r["event.action"].get<std::string>());
    }
    return out;
  }
  // Returns a copy made under the lock, so callers can index it while a run keeps writing.
  std::vector<nlohmann::json> audits() {
    std::lock_guard lock(mu);
    return records;
  }
  // The execution id, once the run has started.
  std::string startedId() {
    // Polls for up to 500 × 10 ms, five real seconds, and returns an empty id if no record has
    // come by then.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!records.empty()) return records.front()["automation.playbook.execution_id"];
      }
      // The fake clock is not used here because the run's thread writes the record on its own,
      // whatever the fake clock shows.
      std::this_thread::sleep_for(10ms);  // real-time: the run's own thread
    }
    return "";
  }

  // Shared by the runner, the executor and the engine, so every retry wait and step time limit
  // goes through this clock.
  FakeClock clock;
  platform::SystemProcessRunner runner{clock};
  std::mutex mu;
  std::vector<nlohmann::json> records;
  // Optional hook the sink calls after storing a record; tests set it to act in the middle of a
  // run.
  std::function<void(const nlohmann::json&)> onAudit;
  // The record is stored under the lock, but onAudit is called after the lock is released, so a
  // hook may read the records or call the engine without deadlocking on mu.
  AuditSink sink = [this](const nlohmann::json& r) {
    {
      std::lock_guard lock(mu);
      records.push_back(r);
    }
    if (onAudit) onAudit(r);
  };
  // Must be declared after runner, sink and clock, since members are built in declaration order
  // and these references must already point at built objects.
  Executor executor{defaultCommandPolicy(), sink, runner, clock};
  PlaybookEngine engine{executor, sink, clock};
  TempDir dir;
};

// With no steps, Run still writes a started and a completed audit. The encoded execution shows
// steps as null rather than an empty array, and variables as an empty object.
TEST_F(PlaybookEngineTest, EmptyPlaybookSucceedsWithNullStepsAndTwoAudits) {
  Playbook p;
  p.Name = "empty";
  const auto run = engine.Run(Context::background(), {}, p);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.execution.Status, "success");
  EXPECT_TRUE(run.execution.ID.starts_with("exec-"));
  EXPECT_EQ(auditTrail(), (std::vector<std::string>{"playbook_started", "playbook_completed"}));
  const auto doc = nlohmann::json::parse(encodePlaybookExecution(run.execution));
  EXPECT_TRUE(doc["steps"].is_null());
  EXPECT_EQ(doc["variables"], nlohmann::json::object());
  const auto a = audits();
  // The first audit is written before any step runs, so its status is "running"; the last one
  // carries the final "success".
  EXPECT_EQ(a[0]["automation.playbook.status"], "running");
  EXPECT_EQ(a[0]["message"], "Playbook empty: playbook_started (status: running)");
  EXPECT_EQ(a[1]["message"], "Playbook empty: playbook_completed (status: success)");
  // A successful completion carries no log.level member at all.
  EXPECT_FALSE(a[1].contains("log.level"));
}

// Caller variables override playbook ones (x becomes 2). A registered step's trimmed output
// becomes a variable, and values are substituted once, as plain data, not evaluated again.
TEST_F(PlaybookEngineTest, VariablesFlowBetweenStepsAsDataOnly) {
  Playbook p;
  p.Name = "vars";
  p.Variables = {{"x", "1"}, {"two", "a b"}, {"nested", "{{.x}}"}};
  const std::string out = dir.file("out.txt");
  // The child prints "hello" plus a newline; registering it as "out" stores "hello" without the
  // newline.
  auto greet = step("greet", "shell", {{"command", childProgram()}, {"args", "out:hello\\n"}});
  greet.Register = "out";
  p.Steps = {
      greet,
      step("write", "file_write",
           {{"path", out}, {"content", "{{.out}}|{{ .out }}|{{ .out}}|{{.x}}|{{.nested}}|{{.unknown}}"}}),
      // A value with a space stays one argument.
      step("args", "shell", {{"command", childProgram()}, {"args", "args {{.two}} {{ .x }}"}}),
  };
  p.Steps.back().Register = "printed";
  // The caller passes x=2, which wins over the playbook's x=1.
  const auto run = engine.Run(Context::background(), {{"x", "2"}}, p);
  ASSERT_EQ(run.execution.Status, "success") << encodePlaybookExecution(run.execution);
  EXPECT_EQ(run.execution.Variables.at("out"), "hello");
  EXPECT_EQ(run.execution.Variables.at("x"), "2");
  // Only the exact forms {{.out}} and {{ .out }} are replaced. {{ .out}} stays, {{.nested}}
  // becomes its raw value {{.x}} without a second pass, and an unknown name stays as written.
  EXPECT_EQ(readAll(out), "hello|hello|{{ .out}}|2|{{.x}}|{{.unknown}}");
  // The written text has 43 bytes: "hello|" twice is 12, "{{ .out}}|" brings it to 22, "2|" to 24,
  // "{{.x}}|" to 31 and "{{.unknown}}" to 43.
  EXPECT_EQ(run.execution.Steps[1].Output, "wrote 43 bytes to " + out);
  // The arguments as the child saw them.
  EXPECT_EQ(printedArgs(run.execution.Variables.at("printed")),
            (std::vector<std::string>{"a b", "2"}));
}

TEST_F(PlaybookEngineTest, ConditionsDecideWhetherAStepRuns) {
  // The first letter is upper-cased to show that an OS condition still matches the build's OS
  // written that way; this assumes buildOs() starts with a lowercase letter.
  std::string os(platform::buildOs());
  os[0] = static_cast<char>(os[0] - 'a' + 'A');
  const std::string present = dir.file("present");
  testing::writeAll(present, "x");
  const Variables vars = {{"dir", dir.path().string()}, {"v", "yes"}};
  struct Case {
    StepCondition c;
    bool holds;
  };
  // Field order is OS, FileExists, FileAbsent, Expr. Every non-empty field must hold and paths
  // have variables substituted. The combined row fails only on its "0" expression, and an
  // all-empty condition holds.
  const Case cases[] = {
      {{os, "", "", ""}, true},
      {{"plan9", "", "", ""}, false},
      {{"", "{{.dir}}/present", "", ""}, true},
      {{"", "{{.dir}}/missing", "", ""}, false},
      {{"", "", "{{.dir}}/missing", ""}, true},
      {{"", "", "{{.dir}}/present", ""}, false},
      {{"", "", "", "{{.v}} == yes"}, true},
      {{"", "", "", "{{.v}} != yes"}, false},
      {{os, "{{.dir}}/present", "", "0"}, false},
      {{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvaluateCondition(c.c, vars), c.holds) << c.c.OS << c.c.FileExists << c.c.FileAbsent << c.c.Expr;
  }
  // A step with no condition at all always runs.
  EXPECT_TRUE(EvaluateCondition(std::nullopt, vars));

  // The failing step is skipped by its OS condition, so its failure never happens and the run
  // succeeds; a skipped step still gets an entry in Steps.
  Playbook p;
  auto skipped = failing("other-os");
  skipped.Condition = StepCondition{"plan9", "", "", ""};
  auto ran = passing("this-os");
  ran.Condition = StepCondition{os, "", "", ""};
  p.Steps = {skipped, ran};
  const auto run = engine.Run(Context::background(), {}, p);
  EXPECT_EQ(run.execution.Status, "success");
  ASSERT_EQ(run.execution.Steps.size(), 2u);
  EXPECT_EQ(run.execution.Steps[0].Status, "skipped");
  EXPECT_EQ(run.execution.Steps[0].Output, "condition not met");
  EXPECT_EQ(run.execution.Steps[1].Status, "success");
}

TEST_F(PlaybookEngineTest, ExpressionsAndSubstitution) {
  // The rows fix the rules: operands are trimmed before comparing. Only "0", "false" in lower case
  // and the empty string are false as plain values, so "False" holds. "a = b" is a plain non-empty
  // value, not a comparison.
  const std::pair<const char*, bool> exprs[] = {
      {"a != b", true}, {"  a == a  ", true}, {"0", false},  {"False", true}, {"", false},
      {"false", false}, {"a==b", false},      {"x != x", false}, {"a = b", true}, {"a == b != c", true},
  };
  for (const auto& [e, want] : exprs) EXPECT_EQ(evaluateSimpleExpr(e), want) << e;
  const Variables v = {{"a", "{{.b}}"}, {"b", "B"}};
  // {{.a}} becomes the raw value {{.b}} without resubstitution. Only {{.b}} without spaces or {{
  // .b }} with both spaces match, and unknown names and a trailing unclosed {{ stay as written.
  EXPECT_EQ(SubstituteVars("{{.a}}{{ .b }}{{.b }}{{ .b}}{{.c}}{{", v), "{{.b}}B{{.b }}{{ .b}}{{.c}}{{");
  // Openings without a close, many of them, stay as they are (and take linear time).
  std::string openings;
  // 200000 copies of the 5-character "{{ .b"; only the last one is closed by " }}", so just those
  // final 5 characters plus the close turn into "B".
  for (int i = 0; i < 200000; ++i) openings += "{{ .b";
  EXPECT_EQ(SubstituteVars(openings + " }}", v), openings.substr(0, openings.size() - 5) + "B");
}

// Retries=2 gives three attempts with waits of 1 s, then 2 s between them. The run blocks in the
// fake sleep until the main thread advances the clock past each wait.
TEST_F(PlaybookEngineTest, RetriesWaitOneTwoSecondsOnTheClock) {
  Playbook p;
  auto s = failing("flaky");
  s.Retries = 2;
  p.Steps = {s};
  auto f = std::async(std::launch::async, [&] { return engine.Run(Context::background(), {}, p); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  clock.advance(2s);
  const auto run = f.get();
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{1s, 2s}));
  ASSERT_EQ(run.execution.Steps.size(), 1u);
  EXPECT_EQ(run.execution.Steps[0].Error, "assertion failed: 0");
  // DurationMs comes from the fake clock: 1 s + 2 s of advanced time gives 3000, with no real time
  // counted.
  EXPECT_EQ(run.execution.Steps[0].DurationMs, 3000);
  EXPECT_EQ(run.execution.Status, "failed");
}

// With a 2 s time limit, the 1 s wait ends and the 2 s wait starts at 1 s. Advancing 1 more second
// reaches the deadline during that wait, so the step stops with "context cancelled" after 2000 ms
// and only two sleeps, despite Retries=5.
TEST_F(PlaybookEngineTest, StepTimeLimitEndsTheRetriesWithContextCancelled) {
  Playbook p;
  auto s = failing("slow");
  s.Retries = 5;
  s.Timeout = 2;
  p.Steps = {s};
  auto f = std::async(std::launch::async, [&] { return engine.Run(Context::background(), {}, p); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  clock.advance(1s);  // the step's 2 s end inside the second wait
  const auto run = f.get();
  ASSERT_EQ(run.execution.Steps.size(), 1u);
  EXPECT_EQ(run.execution.Steps[0].Status, "failed");
  EXPECT_EQ(run.execution.Steps[0].Error, "context cancelled");
  EXPECT_EQ(run.execution.Steps[0].DurationMs, 2000);
  EXPECT_EQ(clock.sleepHistory().size(), 2u);

  // A limit too large for a deadline on the clock is no limit at all, not an ended one.
  auto huge = passing("huge");
  // A limit of INT64_MAX seconds cannot become a deadline, and the step must run as though it had
  // no limit.
  huge.Timeout = INT64_MAX;
  EXPECT_EQ(engine.executeStep(huge, {}, Context::background()).Status, "success");
}

// Step "three" never runs after "two" fails. Both OnFailure steps run in order even though undo1,
// with the unknown action "Shell", fails, and all four results land in Steps. The run ends
// "rolled_back".
TEST_F(PlaybookEngineTest, FailedStepRollsBackInOrderAndAuditsEachStage) {
  Playbook p;
  p.Name = "rb";
  p.Steps = {passing("one"), failing("two"), passing("three")};
  p.OnFailure = {step("undo1", "Shell", {}), passing("undo2")};
  const auto run = engine.Run(Context::background(), {}, p);
  EXPECT_EQ(run.execution.Status, "rolled_back");
  ASSERT_EQ(run.execution.Steps.size(), 4u);
  EXPECT_EQ(run.execution.Steps[2].Error, "unknown action: Shell");
  EXPECT_EQ(run.execution.Steps[2].Action, "Shell");
  EXPECT_EQ(auditTrail(), (std::vector<std::string>{"playbook_started", "step:one", "step:two", "rollback_started",
                                                     "step:undo1", "step:undo2", "playbook_completed"}));
  const auto a = audits();
  // Audit indexes: 0 started, 1 one, 2 two, 3 rollback_started, 4 undo1, 5 undo2, 6 completed. The
  // rollback audit carries the status "failed" that started the rollback.
  EXPECT_EQ(a[3]["automation.playbook.status"], "failed");
  EXPECT_EQ(a[2]["log.level"], "error");
  EXPECT_EQ(a[2]["error.message"], "assertion failed: 0");
  EXPECT_EQ(a[2]["message"], "Step two (assert): failed");
  EXPECT_EQ(a[1]["log.level"], "info");
  // A successful step audit is at info level and has no error.message member.
  EXPECT_FALSE(a[1].contains("error.message"));
  EXPECT_EQ(a[6]["automation.playbook.status"], "rolled_back");

  // No run is in progress here, so clearing the records without the lock does not race with the
  // sink.
  records.clear();
  p.OnFailure.clear();
  const auto plain = engine.Run(Context::background(), {}, p);
  EXPECT_EQ(plain.execution.Status, "failed");
  EXPECT_EQ(plain.execution.Steps.size(), 2u);
  EXPECT_EQ(auditTrail(), (std::vector<std::string>{"playbook_started", "step:one", "step:two", "playbook_completed"}));
}

// An unknown id is refused. The hook cancels the run from inside the first step's audit, so the
// second step never starts. The run ends "cancelled" with a cancellation error, and neither the
// rollback nor a completed audit follows.
TEST_F(PlaybookEngineTest, CancelBetweenStepsEndsTheRunCancelled) {
  EXPECT_FALSE(engine.Cancel("exec-1"));
  Playbook p;
  p.Steps = {passing("one"), passing("two")};
  p.OnFailure = {passing("undo")};
  bool cancelled = false;
  onAudit = [&](const nlohmann::json& r) {
    if (r["event.action"] == "playbook_step") cancelled = engine.Cancel(r["automation.playbook.execution_id"]);
  };
  const auto run = engine.Run(Context::background(), {}, p);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(run.execution.Status, "cancelled");
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->isCancelled());
  EXPECT_EQ(run.execution.Steps.size(), 1u);
  EXPECT_EQ(auditTrail(), (std::vector<std::string>{"playbook_started", "step:one"}));
  // Ended runs are no longer known.
  EXPECT_FALSE(engine.Cancel(run.execution.ID));
}

// The cancel arrives while the failing step waits between retries, so the step itself ends with
// "context cancelled" and "never" does not run. The run reports "rolled_back" with no error, and
// Steps holds only the cancelled step.
TEST_F(PlaybookEngineTest, CancelDuringAStepCutsItShortAndSkipsTheRollback) {
  Playbook p;
  auto s = failing("waiting");
  s.Retries = 3;
  p.Steps = {s, passing("never")};
  p.OnFailure = {passing("undo")};
  auto f = std::async(std::launch::async, [&] { return engine.Run(Context::background(), {}, p); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  // Cancel runs on the main thread while Run is blocked in the fake sleep; startedId() supplies
  // the id from the started audit.
  EXPECT_TRUE(engine.Cancel(startedId()));
  const auto run = f.get();
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.execution.Status, "rolled_back");
  ASSERT_EQ(run.execution.Steps.size(), 1u);
  EXPECT_EQ(run.execution.Steps[0].Error, "context cancelled");
  EXPECT_EQ(auditTrail().back(), "playbook_completed");
}

// A gate with a refusal rejects the run before any step and writes a single "playbook_refused"
// audit at error level. Playbook variables are still copied into the execution, and "error" is
// encoded only for refused runs.
TEST_F(PlaybookEngineTest, HostGateRefusesWholeRunsAndCapsRunsAtOnce) {
  Playbook p;
  p.Name = "gated";
  p.Variables = {{"x", "1"}};
  p.Steps = {passing("one")};
  PlaybookGate closed;
  closed.refusal = "playbooks are turned off by the host policy";
  PlaybookEngine off(executor, sink, clock, {}, closed);
  const auto refused = off.Run(Context::background(), {}, p);
  EXPECT_EQ(refused.execution.Status, "failed");
  EXPECT_EQ(refused.execution.Error, closed.refusal);
  EXPECT_TRUE(refused.execution.Steps.empty());
  EXPECT_EQ(refused.execution.Variables.at("x"), "1");
  const auto doc = nlohmann::json::parse(encodePlaybookExecution(refused.execution));
  EXPECT_EQ(doc["error"], closed.refusal);
  EXPECT_TRUE(doc["steps"].is_null());
  ASSERT_EQ(auditTrail(), (std::vector<std::string>{"playbook_refused"}));
  EXPECT_EQ(audits()[0]["error.message"], closed.refusal);
  EXPECT_EQ(audits()[0]["log.level"], "error");
  // A run that was not refused has no "error" member.
  EXPECT_FALSE(nlohmann::json::parse(encodePlaybookExecution(engine.Run(Context::background(), {}, p).execution))
                   .contains("error"));

  // One run at most: a second is refused while the first waits between its retries.
  PlaybookGate one;
  // With maxConcurrent 1, the first run holds the only slot while it sleeps before its first
  // retry.
  one.maxConcurrent = 1;
  PlaybookEngine capped(executor, sink, clock, {}, one);
  Playbook slow;
  auto waiting = failing("waiting");
  waiting.Retries = 3;
  slow.Steps = {waiting};
  auto first = std::async(std::launch::async, [&] { return capped.Run(Context::background(), {}, slow); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  const auto second = capped.Run(Context::background(), {}, p);
  EXPECT_EQ(second.execution.Error, "too many playbooks running: at most 1 at once");
  EXPECT_TRUE(second.execution.Steps.empty());
  std::string firstId;
  // The first run's playbook has no name, which tells its started audit apart from the named
  // "gated" runs that wrote to the same sink.
  for (const auto& r : audits()) {
    if (r["event.action"] == "playbook_started" && r["automation.playbook.name"] == "") firstId = r["automation.playbook.execution_id"];
  }
  EXPECT_TRUE(capped.Cancel(firstId));
  // Cancelled mid-retry with no OnFailure steps, this run ends "failed", not "rolled_back".
  EXPECT_EQ(first.get().execution.Status, "failed");
  // The slot is free again.
  EXPECT_EQ(capped.Run(Context::background(), {}, p).execution.Status, "success");
}

// An action allow-list and write roots: actions outside the list are refused by the host policy. A
// name that is no action at all still reports "unknown action", and file_write and file_copy
// destinations must resolve under a root.
TEST_F(PlaybookEngineTest, HostGateNarrowsActionsAndWhereFilesAreWritten) {
  const std::string root = dir.file("allowed");
  std::filesystem::create_directories(std::filesystem::path(root) / "sub");
  testing::writeAll(dir.file("src.txt"), "data");
  PlaybookGate gate;
  gate.actions = std::set<std::string>{"assert", "file_write", "file_copy"};
  // The root is given with a trailing slash, so the root directory itself does not count as inside
  // it, as the "root" row shows.
  gate.writeRoots = std::vector<std::string>{root + "/"};
  PlaybookEngine narrow(executor, sink, clock, {}, gate);
  // "sub/.." resolves back into the root, so this path is allowed though it is spelled with a
  // dot-dot.
  const std::string inside = (std::filesystem::path(root) / "sub" / ".." / "ok.txt").string();
  struct Case {
    PlaybookStep s;
    std::string error;
  };
  // Rejected forms: a path outside, a dot-dot that climbs out, a relative path, the root itself,
  // and a copy whose destination is outside even though its source is not.
  std::vector<Case> cases = {
      {step("sh", "shell", {{"command", childProgram()}}), "action shell is not allowed by the host policy"},
      {step("svc", "service", {{"name", "x"}, {"action", "restart"}}), "action service is not allowed by the host policy"},
      {step("odd", "Shell", {}), "unknown action: Shell"},
      {step("in", "file_write", {{"path", inside}, {"content", "x"}}), ""},
      {step("out", "file_write", {{"path", dir.file("outside.txt")}}),
       "path " + dir.file("outside.txt") + " is outside the host policy's write_roots"},
      {step("dots", "file_write", {{"path", root + "/../outside.txt"}}),
       "path " + root + "/../outside.txt is outside the host policy's write_roots"},
      {step("rel", "file_write", {{"path", "ok.txt"}}), "path ok.txt is outside the host policy's write_roots"},
      {step("root", "file_write", {{"path", root}}), "path " + root + " is outside the host policy's write_roots"},
      {step("copy", "file_copy", {{"src", dir.file("src.txt")}, {"dest", dir.file("copy.txt")}}),
       "path " + dir.file("copy.txt") + " is outside the host policy's write_roots"},
      {step("copy-in", "file_copy", {{"src", dir.file("src.txt")}, {"dest", root + "/copy.txt"}}), ""},
  };
#ifndef _WIN32
  // A link under the root does not lead a write out of it.
  std::filesystem::create_directory_symlink(dir.path(), std::filesystem::path(root) / "link");
  // The link points back at the temp directory, so the target resolves outside the root and is
  // refused; the check follows links rather than the spelled path.
  cases.push_back({step("link", "file_write", {{"path", root + "/link/escaped.txt"}}),
                   "path " + root + "/link/escaped.txt is outside the host policy's write_roots"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.Name);
    const auto r = narrow.executeStep(c.s, {}, Context::background());
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Status, c.error.empty() ? "success" : "failed");
  }
  // Refused writes must leave nothing on disk, either at the outside path or through the link.
  EXPECT_FALSE(std::filesystem::exists(dir.file("outside.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("escaped.txt")));
  EXPECT_EQ(readAll(root + "/ok.txt"), "x");
}

// Each action's success output and its parameter or runtime errors, run one step at a time without
// a playbook.
TEST_F(PlaybookEngineTest, ActionsReportTheirOutputsAndErrors) {
  const std::string src = dir.file("src.txt");
  const std::string dest = dir.file("dest.txt");
  testing::writeAll(src, "twelve bytes");
  struct Case {
    PlaybookStep s;
    const char* status;
    std::string output;
    std::string error;
  };
  // Notes on the rows: "twelve bytes" is 12 bytes. The child writes "o" to stdout and "e" to
  // stderr, captured together as "oe", and exit code 3 still fails the step. An empty file_exists
  // counts as unset, so the expr is used. Assert quotes its values with escapes.
  const Case cases[] = {
      {step("w", "file_write", {{"path", dir.file("w.txt")}}), "success", "wrote 0 bytes to " + dir.file("w.txt"), ""},
      {step("w", "file_write", {{"content", "x"}}), "failed", "", "path param required"},
      {step("c", "file_copy", {{"src", src}, {"dest", dest}}), "success",
       "copied 12 bytes from " + src + " to " + dest, ""},
      {step("c", "file_copy", {{"src", src}}), "failed", "", "src and dest params required"},
      {step("s", "shell", {}), "failed", "", "command param required"},
      {step("s", "shell", {{"command", "shutdown"}, {"args", "/s"}}), "failed", "", "blocked by policy: shutdown*"},
      {step("s", "shell", {{"command", childProgram()}, {"args", "out:o err:e exit:3"}}), "failed", "oe",
       "exit code 3"},
      {step("v", "service", {{"name", "x"}}), "failed", "", "name and action params required"},
      {step("a", "api_call", {}), "failed", "", "url param required"},
      {step("a", "assert", {{"equals", "a"}, {"actual", "b"}}), "failed", "", "expected \"a\", got \"b\""},
      {step("a", "assert", {{"equals", "a"}, {"actual", "a"}}), "success", "\"a\" == \"a\"", ""},
      {step("a", "assert", {{"equals", "say \"hi\"\n"}}), "failed", "", "expected \"say \\\"hi\\\"\\n\", got \"\""},
      {step("a", "assert", {{"file_exists", src}}), "success", "file exists: " + src, ""},
      {step("a", "assert", {{"file_exists", dir.file("no")}}), "failed", "", "file does not exist: " + dir.file("no")},
      {step("a", "assert", {{"file_absent", dir.file("no")}}), "success", "file absent: " + dir.file("no"), ""},
      {step("a", "assert", {{"file_absent", src}}), "failed", "", "file exists but should be absent: " + src},
      {step("a", "assert", {{"expr", "1 == 2"}}), "failed", "", "assertion failed: 1 == 2"},
      {step("a", "assert", {{"file_exists", ""}, {"expr", "ok"}}), "success", "assertion passed: ok", ""},
      {step("a", "assert", {}), "failed", "", "no assertion condition specified"},
  };
  for (const auto& c : cases) {
    const auto r = engine.executeStep(c.s, {}, Context::background());
    EXPECT_EQ(r.Status, c.status) << c.s.Action << " " << r.Error;
    EXPECT_EQ(r.Output, c.output) << c.s.Action;
    EXPECT_EQ(r.Error, c.error) << c.s.Action;
    EXPECT_EQ(r.Action, c.s.Action);
  }
  EXPECT_EQ(readAll(dest), "twelve bytes");

  // A copy from a missing source, and a service whatever systemctl does here (absent on Windows).
  const auto missing = engine.executeStep(step("c", "file_copy", {{"src", dir.file("no")}, {"dest", dest}}), {},
                                          Context::background());
  EXPECT_EQ(missing.Status, "failed");
  // The error starts with "open <path>: " followed by the system's reason, so only the prefix is
  // checked.
  EXPECT_TRUE(missing.Error.starts_with("open " + dir.file("no") + ": ")) << missing.Error;
  const auto svc = engine.executeStep(step("v", "service", {{"name", "zarvo-no-such-unit"}, {"action", "status"}}),
                                      {}, Context::background());
  EXPECT_EQ(svc.Status, "failed");
  // On any host the unit does not exist, or systemctl is absent, so the step fails with this
  // prefix.
  EXPECT_TRUE(svc.Error.starts_with("systemctl status zarvo-no-such-unit failed: ")) << svc.Error;
}

TEST_F(PlaybookEngineTest, ApiCallSendsTheRequestAndCapsTheBody) {
  // The test server answers by target: 404 with a body, a 40000-byte body, a body that declares
  // 400000000 bytes but sends only 40000, and "pong" otherwise.
  testing::HttpTestServer server([](const testing::ReceivedRequest& r) {
    if (r.target == "/missing") return testing::ServerAction{testing::sizedResponse(404, "gone")};
    if (r.target == "/big") return testing::ServerAction{testing::sizedResponse(200, std::string(40000, 'b'))};
    // A body far larger than what the step keeps, of which only a little ever comes.
    if (r.target == "/endless") {
      return testing::ServerAction{"HTTP/1.1 200 OK\r\nContent-Length: 400000000\r\n\r\n" + std::string(40000, 'e'),
                                   false, true};
    }
    return testing::ServerAction{testing::sizedResponse(200, "pong")};
  });
  // The lower-case method "post" goes out as POST, and the body and content type are sent as
  // given.
  const auto post = engine.executeStep(step("a", "api_call",
                                            {{"url", server.url("/hook")},
                                             {"method", "post"},
                                             {"body", "{\"a\":1}"},
                                             {"content_type", "application/json"}}),
                                       {}, Context::background());
  EXPECT_EQ(post.Status, "success") << post.Error;
  EXPECT_EQ(post.Output, "pong");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  const auto gone = engine.executeStep(step("a", "api_call", {{"url", server.url("/missing")}}), {}, Context::background());
  // A non-2xx reply fails the step as "HTTP <code>" but still keeps the body as Output.
  EXPECT_EQ(gone.Error, "HTTP 404");
  EXPECT_EQ(gone.Output, "gone");
  EXPECT_EQ(server.requests().back().method, "GET");
  const auto big = engine.executeStep(step("a", "api_call", {{"url", server.url("/big")}}), {}, Context::background());
  // A 40000-byte body is cut to exactly kApiCallBodyLimit bytes.
  EXPECT_EQ(big.Output.size(), kApiCallBodyLimit);
  const auto endless = engine.executeStep(step("a", "api_call", {{"url", server.url("/endless")}}), {}, Context::background());
  EXPECT_EQ(endless.Status, "success") << endless.Error;
  // The step succeeds with the first kApiCallBodyLimit bytes even though the rest of the declared
  // length never arrives.
  EXPECT_EQ(endless.Output, std::string(kApiCallBodyLimit, 'e'));
  const auto bad = engine.executeStep(step("a", "api_call", {{"url", "ftp://x/"}}), {}, Context::background());
  EXPECT_EQ(bad.Status, "failed");
  // Only the request's error text is checked, for the unsupported-scheme phrase.
  EXPECT_NE(bad.Error.find("unsupported protocol scheme"), std::string::npos) << bad.Error;
}

TEST_F(PlaybookEngineTest, ApiCallTrustsOnlyTheSystemRoots) {
  nlohmann::json manifest;
  try {
    // The TLS peers' manifest is optional; if it is missing or is not JSON, the test is skipped.
    manifest = nlohmann::json::parse(readAll(ZARVO_TLS_PEERS_FILE));
  } catch (const std::exception&) {
    GTEST_SKIP() << "no TLS peers running";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(manifest["ports"]["good"].get<int>()) + "/";
  // A request to the peer listed under "good" is reached by its IP address and is expected to fail
  // with some error; the text is not checked.
  const auto r = engine.executeStep(step("a", "api_call", {{"url", url}}), {}, Context::background());
  EXPECT_EQ(r.Status, "failed");
  EXPECT_FALSE(r.Error.empty());
}

}  // namespace
}  // namespace zarvo::automation
