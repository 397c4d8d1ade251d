// The process runner's behaviour that is the same on every OS, driven through the child program
// (child_program.cpp). What is an OS's own lives in posix/process_test.cpp and
// win32/process_test.cpp.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "unit/platform/process_test_support.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundRun;
using testing::child;
using testing::FakeClock;
using testing::printedArgs;
using testing::processGone;
using testing::readAll;
using testing::splitLines;
using testing::TempDir;

// Each test gets its own fake clock, a runner that measures time limits on it, and its own
// temporary folder.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SystemProcessRunner runner{clock};
  TempDir dir;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsApartOrTogetherInWrittenOrder) {
  auto apart = runner.run(Context::background(), child({"out:out1", "err:err1", "out:out2", "exit:3"}));
  EXPECT_TRUE(apart.started);
  EXPECT_EQ(apart.exitCode, 3);
  EXPECT_FALSE(apart.killed());
  // A nonzero exit is not success even though nothing killed the program.
  EXPECT_FALSE(apart.succeeded());
  EXPECT_EQ(apart.stdoutText, "out1out2");
  EXPECT_EQ(apart.stderrText, "err1");

  auto spec = child({"out:a\\n", "err:b\\n", "out:c\\n", "err:d\\n"});
  // combineOutput puts both streams into stdoutText in the order they were written and leaves
  // stderrText empty.
  spec.combineOutput = true;
  auto together = runner.run(Context::background(), spec);
  EXPECT_TRUE(together.succeeded());
  EXPECT_EQ(together.stdoutText, "a\nb\nc\nd\n");
  EXPECT_EQ(together.stderrText, "");
}

TEST_F(ProcessRunnerTest, PassesArgumentsAsTheyAreAndStartsInTheFolder) {
  // What a shell would expand or split must arrive untouched.
  const std::vector<std::string> args = {"a b", "$HOME", ";", "*", "", "say \"hi\"", "caf\xc3\xa9"};
  ProcessSpec spec = child({"cwd", "args"});
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.workDir = dir.path().string();
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  // The child prints its working folder first, then the arguments.
  const auto nl = r.stdoutText.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.stdoutText;
  // equivalent rather than string equality, since the folder may be printed under another spelling
  // of the same path.
  EXPECT_TRUE(std::filesystem::equivalent(r.stdoutText.substr(0, nl), dir.path())) << r.stdoutText.substr(0, nl);
  EXPECT_EQ(printedArgs(r.stdoutText, nl + 1), args);
}

TEST_F(ProcessRunnerTest, AddsToTheAgentsEnvironmentWithLaterNamesWinning) {
  testing::ScopedEnv inherited("ZARVO_PROC_KEPT", "kept");
  testing::ScopedEnv replaced("ZARVO_PROC_OWN", "from the agent");

  // No additions: the agent's environment as it is.
  auto plain = runner.run(Context::background(), child({"env:ZARVO_PROC_"}));
  ASSERT_TRUE(plain.succeeded()) << (plain.startError ? plain.startError->text() : plain.stderrText);
  auto lines = splitLines(plain.stdoutText);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ZARVO_PROC_KEPT=kept", "ZARVO_PROC_OWN=from the agent"}));

  ProcessSpec spec = child({"env:ZARVO_PROC_"});
  // ZARVO_PROC_OWN is given twice: the later value wins over the earlier one and over the agent's
  // own value.
  spec.env = {{"ZARVO_PROC_OWN", "first"}, {"ZARVO_PROC_NEW", "x"}, {"ZARVO_PROC_OWN", "later wins"}};
  auto added = runner.run(Context::background(), spec);
  ASSERT_TRUE(added.succeeded()) << (added.startError ? added.startError->text() : added.stderrText);
  lines = splitLines(added.stdoutText);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ZARVO_PROC_KEPT=kept", "ZARVO_PROC_NEW=x", "ZARVO_PROC_OWN=later wins"}));
}

TEST_F(ProcessRunnerTest, NeverHandsTheAgentsSecretsToAChild) {
  // The agent's key and token settings, by every name the agent reads them under, and any
  // product setting that names a key, token or secret.
  const char* const secrets[] = {"ZARVO_API_KEY",    "API_KEY",         "AGENT_TOKEN",         "TRELLVOX_API_KEY",
                                 "ZARVO_ENROLLMENT_TOKEN", "ZARVO_CLIENT_KEY", "ZARVO_UPDATE_SIGNING_KEY",
                                 "Zarvo_Api_Key"};
  std::vector<std::unique_ptr<testing::ScopedEnv>> set;
  // The ScopedEnv objects are kept in set, so every secret stays set through both runs.
  for (const char* name : secrets) set.push_back(std::make_unique<testing::ScopedEnv>(name, "s3cret-value"));
  testing::ScopedEnv kept("ZARVO_QUEUE_KEPT_FOR_TEST", "kept");

  for (const bool additions : {false, true}) {
    SCOPED_TRACE(additions ? "with additions" : "inherited only");
    ProcessSpec spec = child({"env:"});
    // API_KEY passed as an addition is dropped too, so a request cannot put a value back under a
    // secret name.
    if (additions) spec.env = {{"ZARVO_PROC_NEW", "x"}, {"API_KEY", "from the request"}};
    auto r = runner.run(Context::background(), spec);
    ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
    EXPECT_EQ(r.stdoutText.find("s3cret-value"), std::string::npos) << r.stdoutText;
    EXPECT_EQ(r.stdoutText.find("from the request"), std::string::npos) << r.stdoutText;
    // A setting that is not one of the secret names still reaches the child.
    EXPECT_NE(r.stdoutText.find("ZARVO_QUEUE_KEPT_FOR_TEST=kept"), std::string::npos);
    if (additions) {
      EXPECT_NE(r.stdoutText.find("ZARVO_PROC_NEW=x"), std::string::npos);
    }
  }
}

TEST_F(ProcessRunnerTest, ReportsStartFailuresWithTheirCodes) {
  // A file that exists but is not a program; used as a working folder, it gives InvalidArgument.
  testing::writeAll(dir.file("plain"), "not a program");
  struct Case {
    const char* name;
    ProcessSpec spec;
    ErrorCode code;
  };
  ProcessSpec missing;
  missing.program = (dir.path() / "absent" / "program").string();
  ProcessSpec unknown;
  // A bare name with no folder is looked up on PATH and not found there.
  unknown.program = "zarvo-no-such-program";
  ProcessSpec badDir = child({});
  badDir.workDir = dir.file("absent");
  ProcessSpec fileAsDir = child({});
  fileAsDir.workDir = dir.file("plain");
  const Case cases[] = {
      {"missing path", missing, ErrorCode::NotFound},
      {"not on PATH", unknown, ErrorCode::NotFound},
      {"missing folder", badDir, ErrorCode::NotFound},
      {"file as folder", fileAsDir, ErrorCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.run(Context::background(), c.spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_EQ(r.startError->code(), c.code) << r.startError->text();
    // No process started, so exitCode stays at -1.
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST_F(ProcessRunnerTest, CaptureKeepsTheFirstBytesAndCountsTheRest) {
  // 15 repeats of 10 bytes write 150 bytes: 100 are kept and all 150 are counted.
  auto spec = child({"repeat:15:0123456789", "err:e"});
  spec.captureLimitBytes = 100;
  // Discarded stderr is neither kept nor counted, so stderrBytes stays 0.
  spec.stderrMode = OutputMode::Discard;
  auto r = runner.run(Context::background(), spec);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdoutText.size(), 100u);
  EXPECT_EQ(r.stdoutText.substr(0, 10), "0123456789");
  EXPECT_EQ(r.stdoutBytes, 150u);
  EXPECT_EQ(r.stderrBytes, 0u);

  // Both pipes full at once must not stall the child or the run.
  auto big = runner.run(Context::background(), child({"repeat:20000:" + std::string(99, 'o') + "\\n", "err:done"}));
  EXPECT_TRUE(big.succeeded());
  EXPECT_EQ(big.stdoutBytes, 2'000'000u);
  EXPECT_EQ(big.stderrText, "done");
}

TEST_F(ProcessRunnerTest, StreamsLinesAsTheyArriveAndCutsOverlongOnes) {
  std::vector<std::pair<OutputStream, std::string>> got;
  auto spec = child({"out:one\\n", "out:abcdefghijklmnopqrstuvwxy\\n", "err:warn\\n", "out:tail"});
  spec.stdoutMode = OutputMode::Lines;
  spec.stderrMode = OutputMode::Lines;
  // With cutLongLines not set here, the 25-byte line is split into pieces of 10, 10 and 5 instead
  // of being cut.
  spec.maxLineBytes = 10;
  spec.onLine = [&](OutputStream s, std::string_view line) { got.emplace_back(s, std::string(line)); };
  auto r = runner.run(Context::background(), spec);
  EXPECT_TRUE(r.succeeded());
  std::vector<std::string> out, err;
  for (const auto& [s, line] : got) (s == OutputStream::Stdout ? out : err).push_back(line);
  // "tail" has no newline, yet it is still handed on as a line when the stream ends.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "abcdefghij", "klmnopqrst", "uvwxy", "tail"}));
  EXPECT_EQ(err, std::vector<std::string>{"warn"});

  // A line reaches the callback while the program still runs: cancel from the callback.
  auto ctx = Context::withCancel(Context::background());
  auto live = child({"out:first\\n", "sleep:30000"});
  live.stdoutMode = OutputMode::Lines;
  live.onLine = [&](OutputStream, std::string_view line) {
    // Cancelling inside onLine works only because the line is handed on while the child still
    // sleeps for 30 s.
    if (line == "first") ctx.cancel();
  };
  auto stopped = runner.run(ctx, live);
  EXPECT_TRUE(stopped.killedByCancel);
  EXPECT_EQ(stopped.exitCode, -1);
}

TEST_F(ProcessRunnerTest, TimeLimitOnTheClockKillsTheProgramAndKeepsItsOutput) {
  auto spec = child({"err:partial\\n", "out:ready\\n", "sleep:30000"});
  spec.timeLimit = 15s;
  // BackgroundRun runs on another thread; waitReady waits for the "ready" line, so the clock moves
  // only once the child is running.
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  // 14 s stays under the 15 s limit, and the next 1 s reaches it exactly.
  clock.advance(14s);
  clock.advance(1s);
  auto r = run.result();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_FALSE(r.killedByCancel);
  EXPECT_EQ(r.exitCode, -1);
  // Output written before the kill is kept in the result.
  EXPECT_EQ(r.stderrText, "partial\n");
  EXPECT_EQ(run.lines(), std::vector<std::string>{"ready"});
}

TEST_F(ProcessRunnerTest, CallersDeadlineCountsAsTimeLimitAndCancellationIsToldApart) {
  // A deadline on the caller's context, measured on the same fake clock, is reported as a time
  // limit, not as a cancel.
  auto deadline = Context::withTimeout(Context::background(), clock, 5s);
  BackgroundRun timed(runner, deadline, child({"out:ready\\n", "sleep:30000"}));
  ASSERT_TRUE(timed.waitReady());
  clock.advance(5s);
  EXPECT_TRUE(timed.result().killedByTimeLimit);

  auto cancel = Context::withCancel(Context::background());
  BackgroundRun cancelled(runner, cancel, child({"out:ready\\n", "sleep:30000"}));
  ASSERT_TRUE(cancelled.waitReady());
  cancel.cancel();
  auto r = cancelled.result();
  EXPECT_TRUE(r.killedByCancel);
  EXPECT_FALSE(r.killedByTimeLimit);

  // A context that is already cancelled stops the run before the start, with a cancelled start
  // error.
  auto r2 = runner.run(cancel, child({"out:never"}));
  EXPECT_FALSE(r2.started);
  ASSERT_TRUE(r2.startError);
  EXPECT_TRUE(r2.startError->isCancelled());
}

TEST_F(ProcessRunnerTest, ProgramWritingWithoutPauseIsStillStopped) {
  auto ctx = Context::withCancel(Context::background());
  // The child writes 1000-byte chunks without pause, so its pipe never goes quiet, and the cancel
  // must still end it.
  BackgroundRun run(runner, ctx, child({"out:ready\\n", "repeat:1000000000:" + std::string(1000, 'z')}));
  ASSERT_TRUE(run.waitReady());
  ctx.cancel();
  auto r = run.result();
  EXPECT_TRUE(r.killedByCancel);
  EXPECT_GT(r.stdoutBytes, 0u);
}

TEST_F(ProcessRunnerTest, GrandchildrenDieWithTheRun) {
  // A grandchild that holds the output open (and, on POSIX, ignores the stop request).
  const std::string pidFile = dir.file("grandchild.pid");
  auto spec = child({"spawn:" + pidFile, "out:ready\\n", "sleep:30000"});
  spec.timeLimit = 2s;
  // killGrace of 50 ms bounds how long the runner waits after the stop request; the grandchild
  // ignores that request.
  spec.killGrace = 50ms;
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  // The pid file is read only after "ready", since the child writes it in an earlier step.
  const std::int64_t grandchild = std::stoll(readAll(pidFile));
  clock.advance(2s);
  auto r = run.result();
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_TRUE(processGone(grandchild));

  // A program that exits at once, leaving a process behind with its output elsewhere: the run's
  // end takes it too.
  const std::string pidFile2 = dir.file("straggler.pid");
  auto quick = child({"spawn:" + pidFile2});
  quick.stdoutMode = OutputMode::Discard;
  quick.stderrMode = OutputMode::Discard;
  auto q = runner.run(Context::background(), quick);
  EXPECT_TRUE(q.succeeded());
  // Even with both outputs discarded and the child exiting at once, the process it left behind is
  // gone when the run ends.
  EXPECT_TRUE(processGone(std::stoll(readAll(pidFile2))));
}

}  // namespace
}  // namespace zarvo::platform
