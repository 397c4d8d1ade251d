#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::readAll;
using testing::TempDir;

ProcessSpec shell(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

// Whether the process is gone (or a zombie waiting for a reaper other than us). A kill signal
// takes effect when the target is next scheduled, so this waits a little (bounded).
bool processGone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);  // real-time: a real process's end
  }
  return false;
}

// A run on its own thread, for tests that act on it while the child lives. The child prints
// "ready" on standard output once it is set up; the run's lines are streamed.
class BackgroundRun {
 public:
  BackgroundRun(ProcessRunner& runner, const Context& ctx, ProcessSpec spec) {
    spec.stdoutMode = OutputMode::Lines;
    spec.onLine = [this](OutputStream, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      if (line == "ready" && !readySet_) {
        readySet_ = true;
        ready_.set_value();
      }
    };
    future_ = std::async(std::launch::async, [&runner, ctx, spec] { return runner.run(ctx, spec); });
  }
  // Waits (bounded) for the child's "ready" line.
  bool waitReady() {
    return ready_.get_future().wait_for(10s) == std::future_status::ready;  // real-time: a real child process
  }
  ProcessResult result() {
    EXPECT_EQ(future_.wait_for(20s), std::future_status::ready);  // real-time: a real child process
    return future_.get();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool readySet_ = false;
  std::promise<void> ready_;
  std::future<ProcessResult> future_;
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SystemProcessRunner runner{clock};
  TempDir dir;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsApartOrTogetherInWrittenOrder) {
  auto apart = runner.run(Context::background(), shell("printf out1; printf err1 >&2; printf out2; exit 3"));
  EXPECT_TRUE(apart.started);
  EXPECT_EQ(apart.exitCode, 3);
  EXPECT_FALSE(apart.killed());
  EXPECT_FALSE(apart.succeeded());
  EXPECT_EQ(apart.stdoutText, "out1out2");
  EXPECT_EQ(apart.stderrText, "err1");

  auto spec = shell("echo a; echo b >&2; echo c; echo d >&2");
  spec.combineOutput = true;
  auto together = runner.run(Context::background(), spec);
  EXPECT_TRUE(together.succeeded());
  EXPECT_EQ(together.stdoutText, "a\nb\nc\nd\n");
  EXPECT_EQ(together.stderrText, "");
}

TEST_F(ProcessRunnerTest, PassesArgumentsWithoutAShellAndAddsEnvironmentAndFolder) {
  ProcessSpec spec = shell("printf '%s|' \"$@\"; printf '%s|%s|%s' \"$ZARVO_T1\" \"$ZARVO_T2\" \"$(pwd)\"");
  spec.args.insert(spec.args.end(), {"sh", "a b", "$HOME", ";", "*"});
  spec.env = {{"ZARVO_T1", "first"}, {"ZARVO_T2", "x"}, {"ZARVO_T1", "later wins"}};
  spec.workDir = dir.path().string();
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "a b|$HOME|;|*|later wins|x|" + std::filesystem::canonical(dir.path()).string());
}

TEST_F(ProcessRunnerTest, InheritsTheAgentsEnvironmentAndReadsNothingFromItsInput) {
  testing::ScopedEnv env("ZARVO_PROCESS_TEST", "inherited");
  ProcessSpec spec;
  spec.program = "sh";  // found on PATH
  spec.args = {"-c", "cat; printf %s \"$ZARVO_PROCESS_TEST\""};
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  EXPECT_EQ(r.stdoutText, "inherited");
}

TEST_F(ProcessRunnerTest, ReportsStartFailures) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    const char* text;
  };
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  ProcessSpec unknown;
  unknown.program = "zarvo-no-such-program";
  ProcessSpec badDir = shell("true");
  badDir.workDir = dir.file("absent");
  testing::writeAll(dir.file("plain"), "not a program");
  ProcessSpec notExecutable;
  notExecutable.program = dir.file("plain");
  const Case cases[] = {
      {"missing path", missing, "fork/exec /nonexistent/program: No such file or directory"},
      {"not on PATH", unknown, "exec: \"zarvo-no-such-program\": executable file not found in $PATH"},
      {"missing folder", badDir, "No such file or directory"},
      {"not executable", notExecutable, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.run(Context::background(), c.spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_NE(r.startError->text().find(c.text), std::string::npos) << r.startError->text();
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST_F(ProcessRunnerTest, CaptureKeepsTheFirstBytesAndCountsTheRest) {
  auto spec = shell("i=0; while [ $i -lt 15 ]; do printf 0123456789; i=$((i+1)); done");
  spec.captureLimitBytes = 100;
  auto r = runner.run(Context::background(), spec);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdoutText.size(), 100u);
  EXPECT_EQ(r.stdoutText.substr(0, 10), "0123456789");
  EXPECT_EQ(r.stdoutBytes, 150u);
}

TEST_F(ProcessRunnerTest, StreamsLinesAsTheyArriveAndCutsOverlongOnes) {
  std::vector<std::pair<OutputStream, std::string>> got;
  auto spec = shell("echo one; printf 'abcdefghijklmnopqrstuvwxy\\n'; echo warn >&2; printf tail");
  spec.stdoutMode = OutputMode::Lines;
  spec.stderrMode = OutputMode::Lines;
  spec.maxLineBytes = 10;
  spec.onLine = [&](OutputStream s, std::string_view line) { got.emplace_back(s, std::string(line)); };
  auto r = runner.run(Context::background(), spec);
  EXPECT_TRUE(r.succeeded());
  std::vector<std::string> out, err;
  for (const auto& [s, line] : got) (s == OutputStream::Stdout ? out : err).push_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "abcdefghij", "klmnopqrst", "uvwxy", "tail"}));
  EXPECT_EQ(err, std::vector<std::string>{"warn"});

  // A line reaches the callback while the program still runs: cancel from the callback.
  auto ctx = Context::withCancel(Context::background());
  auto live = shell("echo first; exec sleep 30");
  live.stdoutMode = OutputMode::Lines;
  live.onLine = [&](OutputStream, std::string_view line) {
    if (line == "first") ctx.cancel();
  };
  auto stopped = runner.run(ctx, live);
  EXPECT_TRUE(stopped.killedByCancel);
  EXPECT_EQ(stopped.signal, SIGTERM);
}

TEST_F(ProcessRunnerTest, TimeLimitOnTheClockKillsTheProgramAndKeepsItsOutput) {
  auto spec = shell("echo partial >&2; echo ready; exec sleep 30");
  spec.timeLimit = 15s;
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  clock.advance(14s);
  clock.advance(1s);
  auto r = run.result();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_FALSE(r.killedByCancel);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.stderrText, "partial\n");
  EXPECT_EQ(run.lines(), std::vector<std::string>{"ready"});
}

TEST_F(ProcessRunnerTest, CallersDeadlineCountsAsTimeLimitAndCancellationIsToldApart) {
  auto deadline = Context::withTimeout(Context::background(), clock, 5s);
  BackgroundRun timed(runner, deadline, shell("echo ready; exec sleep 30"));
  ASSERT_TRUE(timed.waitReady());
  clock.advance(5s);
  EXPECT_TRUE(timed.result().killedByTimeLimit);

  auto cancel = Context::withCancel(Context::background());
  BackgroundRun cancelled(runner, cancel, shell("echo ready; exec sleep 30"));
  ASSERT_TRUE(cancelled.waitReady());
  cancel.cancel();
  auto r = cancelled.result();
  EXPECT_TRUE(r.killedByCancel);
  EXPECT_FALSE(r.killedByTimeLimit);

  auto r2 = runner.run(cancel, shell("echo never"));
  EXPECT_FALSE(r2.started);
  ASSERT_TRUE(r2.startError);
  EXPECT_TRUE(r2.startError->isCancelled());
}

TEST_F(ProcessRunnerTest, ProgramWritingWithoutPauseIsStillStopped) {
  auto ctx = Context::withCancel(Context::background());
  auto spec = shell("echo ready; exec cat /dev/zero");
  BackgroundRun run(runner, ctx, spec);
  ASSERT_TRUE(run.waitReady());
  ctx.cancel();
  auto r = run.result();
  EXPECT_TRUE(r.killedByCancel);
  EXPECT_GT(r.stdoutBytes, 0u);
}

TEST_F(ProcessRunnerTest, ProgramIgnoringTheStopRequestIsKilledAfterTheGrace) {
  auto spec = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  spec.timeLimit = 1s;
  spec.killGrace = 50ms;
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  clock.advance(1s);
  auto r = run.result();
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST_F(ProcessRunnerTest, GrandchildrenDieWithTheRun) {
  // A grandchild that ignores the stop request and holds the output open.
  const std::string pidFile = dir.file("grandchild.pid");
  auto spec = shell("(trap '' TERM; exec sleep 30) & echo $! > '" + pidFile + "'; echo ready; wait");
  spec.timeLimit = 2s;
  spec.killGrace = 50ms;
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  const int grandchild = std::stoi(readAll(pidFile));
  clock.advance(2s);
  auto r = run.result();
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_TRUE(processGone(grandchild));

  // A program that exits at once, leaving a background process with its output elsewhere.
  const std::string pidFile2 = dir.file("straggler.pid");
  auto quick = runner.run(Context::background(),
                          shell("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile2 + "'; exit 0"));
  EXPECT_TRUE(quick.succeeded());
  EXPECT_TRUE(processGone(std::stoi(readAll(pidFile2))));
}

}  // namespace
}  // namespace zarvo::platform
