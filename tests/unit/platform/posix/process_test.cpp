// What is POSIX's own in the process runner: the stop goes to the process group as SIGTERM and
// then SIGKILL, programs on PATH, standard input from /dev/null, and start failures in the words
// of the system. The shared behaviour is in ../process_test.cpp.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "unit/platform/process_test_support.h"

namespace zarvo::testing {

std::string childProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zarvo_test_child").string();
}

bool processGone(std::int64_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    // A kill signal takes effect when the target is next scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // real-time: a real process's end
  }
  return false;
}

}  // namespace zarvo::testing

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundRun;
using testing::FakeClock;
using testing::TempDir;

ProcessSpec shell(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

class PosixProcessRunnerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SystemProcessRunner runner{clock};
  TempDir dir;
};

TEST_F(PosixProcessRunnerTest, StopIsSigtermAndSigkillAfterTheGraceForAProgramIgnoringIt) {
  struct Case {
    const char* name;
    const char* script;
    bool byCancel;
    int signal;
  };
  const Case cases[] = {
      {"time limit", "echo ready; exec sleep 30", false, SIGTERM},
      {"cancel", "echo ready; exec sleep 30", true, SIGTERM},
      {"stop request ignored", "trap '' TERM; echo ready; while :; do sleep 1; done", false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::withCancel(Context::background());
    auto spec = shell(c.script);
    spec.timeLimit = 1s;
    spec.killGrace = 50ms;
    BackgroundRun run(runner, ctx, spec);
    ASSERT_TRUE(run.waitReady());
    if (c.byCancel) {
      ctx.cancel();
    } else {
      clock.advance(1s);
    }
    auto r = run.result();
    EXPECT_EQ(r.killedByTimeLimit, !c.byCancel);
    EXPECT_EQ(r.killedByCancel, c.byCancel);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST_F(PosixProcessRunnerTest, EndRunningChildrenEndsEveryGroupOfARunInProgress) {
  // What an exec restart or the agent's end does to commands still running: their groups go,
  // grandchildren included, however long their own time limit.
  const std::string pidFile = dir.file("grandchild.pid");
  auto spec = shell("sleep 60 & echo $! > " + pidFile + "; echo ready; wait");
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  endRunningChildren();
  const auto r = run.result();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(testing::processGone(std::stoll(testing::readAll(pidFile))));
  // Nothing is left to end afterwards, and a later run is not touched by it.
  endRunningChildren();
  EXPECT_TRUE(runner.run(Context::background(), shell("exit 0")).succeeded());
}

TEST_F(PosixProcessRunnerTest, FindsProgramsOnPathAndGivesThemNoInput) {
  ProcessSpec spec;
  spec.program = "sh";  // found on PATH
  spec.args = {"-c", "cat; echo done"};  // cat would wait on an inherited input
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  EXPECT_EQ(r.stdoutText, "done\n");
}

TEST_F(PosixProcessRunnerTest, StartFailuresSayWhatTheSystemSaid) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    ErrorCode code;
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
      {"missing path", missing, ErrorCode::NotFound, "fork/exec /nonexistent/program: No such file or directory"},
      {"not on PATH", unknown, ErrorCode::NotFound,
       "exec: \"zarvo-no-such-program\": executable file not found in $PATH"},
      {"missing folder", badDir, ErrorCode::NotFound, "No such file or directory"},
      {"not executable", notExecutable, ErrorCode::PermissionDenied, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.run(Context::background(), c.spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_EQ(r.startError->code(), c.code);
    EXPECT_NE(r.startError->text().find(c.text), std::string::npos) << r.startError->text();
    EXPECT_EQ(r.exitCode, -1);
  }
}

}  // namespace
}  // namespace zarvo::platform
