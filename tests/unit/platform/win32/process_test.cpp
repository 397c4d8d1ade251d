// The Windows process runner against the behaviour of the POSIX one (posix/process_test.cpp),
// with cmd.exe and a small child program (child_program.cpp) in place of /bin/sh, plus what is
// Windows' own: the command line the child parses, environment names in any case, unsigned
// exit codes and the job that takes the whole tree down.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/command_line.h"
#include "platform/win32/win32.h"

#include <shellapi.h>  // CommandLineToArgvW, the system's own command-line parser

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::readAll;
using testing::TempDir;

std::filesystem::path testFolder() {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

std::string childProgram() { return (testFolder() / "zarvo_test_child.exe").string(); }

ProcessSpec child(std::vector<std::string> steps) {
  ProcessSpec s;
  s.program = childProgram();
  s.args = std::move(steps);
  return s;
}

ProcessSpec cmd(std::string line) {
  ProcessSpec s;
  s.program = "cmd.exe";  // found on PATH
  s.args = {"/c", std::move(line)};
  return s;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Whether the process with this id has ended, waiting a little (bounded) for a kill to land.
bool processGone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const DWORD w = WaitForSingleObject(h, 5000);  // real-time: a real process's end
  CloseHandle(h);
  return w == WAIT_OBJECT_0;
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
  bool waitReady() {
    return ready_.get_future().wait_for(20s) == std::future_status::ready;  // real-time: a real child process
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

class Win32ProcessRunnerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SystemProcessRunner runner{clock};
  TempDir dir;
};

TEST_F(Win32ProcessRunnerTest, CapturesBothStreamsApartOrTogetherInWrittenOrder) {
  auto apart = runner.run(Context::background(), child({"out:out1", "err:err1", "out:out2", "exit:3"}));
  EXPECT_TRUE(apart.started);
  EXPECT_EQ(apart.exitCode, 3);
  EXPECT_FALSE(apart.succeeded());
  EXPECT_EQ(apart.stdoutText, "out1out2");
  EXPECT_EQ(apart.stderrText, "err1");

  auto spec = child({"out:a\\n", "err:b\\n", "out:c\\n", "err:d\\n"});
  spec.combineOutput = true;
  auto together = runner.run(Context::background(), spec);
  EXPECT_TRUE(together.succeeded());
  EXPECT_EQ(together.stdoutText, "a\nb\nc\nd\n");
  EXPECT_EQ(together.stderrText, "");

  // cmd.exe, found on PATH by its name, with its own exit status.
  auto shell = runner.run(Context::background(), cmd("echo from-cmd& exit /b 7"));
  ASSERT_TRUE(shell.started) << shell.startError->text();
  EXPECT_EQ(shell.exitCode, 7);
  EXPECT_EQ(splitLines(shell.stdoutText), std::vector<std::string>{"from-cmd"});
}

// The command line is rebuilt from the argument list; the child's C runtime must split it back
// into exactly that list, whatever the arguments hold.
TEST_F(Win32ProcessRunnerTest, ChildSeesExactlyTheArguments) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "\"", "\\", "a\\\"b", "a\\\\b c", "C:\\Program Files\\",
      "x y\\\\", "trailing\\", "%PATH%", "&|<>^", "caf\xc3\xa9 \xe2\x82\xac", "", "--flag=\"q\""};
  ProcessSpec spec = child({"args"});
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back(hex(a));
  EXPECT_EQ(splitLines(r.stdoutText), expected);

  // The same through the system's own parser of command lines.
  const std::wstring line = win32::toWide(windowsCommandLine(spec.program, spec.args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 2; i < n; ++i) parsed.push_back(hex(win32::toUtf8(argv[i])));
  LocalFree(argv);
  EXPECT_EQ(parsed, expected);
}

TEST_F(Win32ProcessRunnerTest, ProgramAndFolderPathsWithSpacesAndNonAsciiCharacters) {
  const auto folder = dir.path() / std::filesystem::path(u8"dir with sp\u00e4ces \u20ac");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(childProgram(), folder / "the child.exe");
  ProcessSpec spec;
  spec.program = (folder / "the child").string();  // ".exe" is added
  spec.args = {"cwd", "args", "x"};
  spec.workDir = folder.string();
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  EXPECT_EQ(splitLines(r.stdoutText), (std::vector<std::string>{folder.string(), hex("x")}));
}

TEST_F(Win32ProcessRunnerTest, EnvironmentAdditionsReplaceNamesInAnyCase) {
  testing::ScopedEnv agentOwn("ZARVO_ENV_CASE", "from the agent");
  testing::ScopedEnv inherited("ZARVO_ENV_KEPT", "kept");
  ProcessSpec spec = child({"env:ZARVO_ENV_"});
  spec.env = {{"zarvo_env_case", "first"}, {"ZARVO_ENV_NEW", "x"}, {"Zarvo_Env_Case", "later wins"}};
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  auto lines = splitLines(r.stdoutText);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ZARVO_ENV_KEPT=kept", "ZARVO_ENV_NEW=x", "Zarvo_Env_Case=later wins"}));

  // No additions: the agent's environment as it is, read here through cmd.exe.
  auto plain = runner.run(Context::background(), cmd("echo %ZARVO_ENV_CASE%"));
  ASSERT_TRUE(plain.succeeded());
  EXPECT_EQ(splitLines(plain.stdoutText), std::vector<std::string>{"from the agent"});
}

TEST_F(Win32ProcessRunnerTest, ReportsStartFailuresByCode) {
  testing::writeAll(dir.file("plain.exe"), "not a program");
  testing::writeAll(dir.file("script.cmd"), "@echo hi");
  struct Case {
    const char* name;
    ProcessSpec spec;
    ErrorCode code;
  };
  ProcessSpec missing;
  missing.program = "C:\\nonexistent\\program.exe";
  ProcessSpec unknown;
  unknown.program = "zarvo-no-such-program";
  ProcessSpec badDir = child({});
  badDir.workDir = dir.file("absent");
  ProcessSpec fileAsDir = child({});
  fileAsDir.workDir = dir.file("plain.exe");
  ProcessSpec notExecutable;
  notExecutable.program = dir.file("plain.exe");
  ProcessSpec batch;
  batch.program = dir.file("script.cmd");
  const Case cases[] = {
      {"missing path", missing, ErrorCode::NotFound},
      {"not on PATH", unknown, ErrorCode::NotFound},
      {"missing folder", badDir, ErrorCode::NotFound},
      {"file as folder", fileAsDir, ErrorCode::InvalidArgument},
      {"not a program", notExecutable, ErrorCode::InvalidArgument},
      {"batch file", batch, ErrorCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.run(Context::background(), c.spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_EQ(r.startError->code(), c.code) << r.startError->text();
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST_F(Win32ProcessRunnerTest, ExitCodesAreUnsigned32Bit) {
  for (const std::int64_t code : {0LL, 1LL, 259LL, 3221225477LL /* 0xC0000005 */, 4294967295LL}) {
    SCOPED_TRACE(code);
    auto r = runner.run(Context::background(), child({"exit:" + std::to_string(code)}));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, code);
  }
}

TEST_F(Win32ProcessRunnerTest, CaptureKeepsTheFirstBytesAndCountsTheRest) {
  auto spec = child({"repeat:15:0123456789", "err:e"});
  spec.captureLimitBytes = 100;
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

TEST_F(Win32ProcessRunnerTest, StreamsLinesAsTheyArriveAndCutsOverlongOnes) {
  std::vector<std::pair<OutputStream, std::string>> got;
  auto spec = child({"out:one\\n", "out:abcdefghijklmnopqrstuvwxy\\n", "err:warn\\n", "out:tail"});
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
  auto live = child({"out:first\\n", "sleep:30000"});
  live.stdoutMode = OutputMode::Lines;
  live.onLine = [&](OutputStream, std::string_view line) {
    if (line == "first") ctx.cancel();
  };
  auto stopped = runner.run(ctx, live);
  EXPECT_TRUE(stopped.killedByCancel);
  EXPECT_EQ(stopped.exitCode, -1);
}

TEST_F(Win32ProcessRunnerTest, TimeLimitOnTheClockKillsTheProgramAndKeepsItsOutput) {
  auto spec = child({"err:partial\\n", "out:ready\\n", "sleep:30000"});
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
  EXPECT_EQ(r.stderrText, "partial\n");
  EXPECT_EQ(run.lines(), std::vector<std::string>{"ready"});
}

TEST_F(Win32ProcessRunnerTest, CallersDeadlineCountsAsTimeLimitAndCancellationIsToldApart) {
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

  auto r2 = runner.run(cancel, child({"out:never"}));
  EXPECT_FALSE(r2.started);
  ASSERT_TRUE(r2.startError);
  EXPECT_TRUE(r2.startError->isCancelled());
}

TEST_F(Win32ProcessRunnerTest, GrandchildrenDieWithTheRun) {
  // A grandchild that holds the output open.
  const std::string pidFile = dir.file("grandchild.pid");
  auto spec = child({"spawn:" + pidFile, "out:ready\\n", "sleep:30000"});
  spec.timeLimit = 2s;
  spec.killGrace = 50ms;
  BackgroundRun run(runner, Context::background(), spec);
  ASSERT_TRUE(run.waitReady());
  const unsigned long grandchild = std::stoul(readAll(pidFile));
  clock.advance(2s);
  auto r = run.result();
  EXPECT_TRUE(r.killedByTimeLimit);
  EXPECT_TRUE(processGone(grandchild));

  // A program that exits at once, leaving a process behind: the run's end takes it too.
  const std::string pidFile2 = dir.file("straggler.pid");
  auto quick = child({"spawn:" + pidFile2});
  quick.stdoutMode = OutputMode::Discard;
  quick.stderrMode = OutputMode::Discard;
  auto q = runner.run(Context::background(), quick);
  EXPECT_TRUE(q.succeeded());
  EXPECT_TRUE(processGone(std::stoul(readAll(pidFile2))));
}

}  // namespace
}  // namespace zarvo::platform
