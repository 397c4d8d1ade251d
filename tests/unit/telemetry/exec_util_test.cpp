/*
 * Checks the command helpers against a fake process runner that records each launch spec and
 * returns a prepared result. execCmd, RunTimeout and Run must each start the program directly with
 * combined output and differ only in their time limit. Every failure must keep the captured output
 * and carry a message naming the program and the cause. A zero timeout must fail before anything
 * is launched.
 */
#include "telemetry/exec_util.h"

#include <gtest/gtest.h>

#include "fakes/fake_process.h"

namespace zarvo::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessRunner;

// Builds the result of a process that started and exited with the given code, with its combined
// output held in stdoutText.
platform::ProcessResult exited(int code, std::string text) {
  platform::ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.stdoutText = std::move(text);
  return r;
}

TEST(ExecUtil, RunsTheProgramDirectlyWithCombinedOutputUnderItsLimit) {
  FakeProcessRunner runner;
  runner.next = exited(0, "out and err\n");
  auto out = execCmd(runner, "/bin/ps", {"-p", "1", "-o", "rss"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.text, "out and err\n");
  (void)RunTimeout(runner, 10s, "netstat", {"-an"});
  (void)telemetry::Run(runner, Context::background(), "brew", {"list"});
  // The runner kept one spec per call, in call order, so the limits read 15 s as execCmd's
  // default, the 10 s passed to RunTimeout, and 30 s for Run.
  const auto specs = runner.specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].program, "/bin/ps");
  EXPECT_EQ(specs[0].args, (std::vector<std::string>{"-p", "1", "-o", "rss"}));
  EXPECT_TRUE(specs[0].combineOutput);
  EXPECT_EQ(specs[0].timeLimit, 15s);
  EXPECT_EQ(specs[1].timeLimit, 10s);
  EXPECT_EQ(specs[2].timeLimit, 30s);
}

TEST(ExecUtil, FailuresKeepTheOutputAndNameTheProgramAndCause) {
  struct Case {
    const char* name;
    platform::ProcessResult result;
    const char* error;
  };
  platform::ProcessResult notStarted;
  notStarted.startError = Error::notFound("fork/exec /usr/bin/sw_vers: No such file or directory");
  // timedOut also carries signal 15, yet its expected message is the deadline one, not "signal:
  // 15", so the time-limit flag decides the cause before the signal does.
  platform::ProcessResult timedOut = exited(-1, "partial");
  timedOut.killedByTimeLimit = true;
  timedOut.signal = 15;
  platform::ProcessResult cancelled = exited(-1, "partial");
  cancelled.killedByCancel = true;
  platform::ProcessResult crashed = exited(-1, "partial");
  crashed.signal = 11;
  const Case cases[] = {
      {"not started", notStarted, "exec prog: fork/exec /usr/bin/sw_vers: No such file or directory"},
      {"non-zero exit", exited(3, "partial"), "exec prog: exit status 3"},
      {"time limit", timedOut, "exec prog: context deadline exceeded"},
      {"cancelled", cancelled, "exec prog: context canceled"},
      {"signal", crashed, "exec prog: signal: 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRunner runner;
    runner.next = c.result;
    auto out = execCmd(runner, "prog", {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->text(), c.error);
    // Output survives failure: the not-started case expects empty text and the others the partial
    // output.
    EXPECT_EQ(out.text, c.result.stdoutText);
  }
}

TEST(ExecUtil, AZeroTimeoutEndsBeforeTheProgramStarts) {
  FakeProcessRunner runner;
  auto out = RunTimeout(runner, 0s, "prog", {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->isDeadlineExceeded());
  EXPECT_TRUE(runner.specs().empty());
}

}  // namespace
}  // namespace zarvo::telemetry
