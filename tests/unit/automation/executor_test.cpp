/*
 * Tests the Executor, which checks a command against policy, runs it through a process runner and
 * writes one audit record per request. The fixture pairs a fake clock with a real system process
 * runner that starts a child test program steered by step arguments such as "out:", "exit:",
 * "sleep:" and "spawn:". Fake runners stand in where only the process spec or a held run matters.
 * Covered: refusal before running, time and output limits with their defaults and caps, start
 * failures, passing arguments, environment and folder, killing on timeout and cancel, masking
 * secrets in the audit, the concurrency gate and leaked descriptors.
 */
#include "automation/executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_process.h"
#include "fakes/test_support.h"
#include "unit/platform/process_test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zarvo::automation {
namespace {

using namespace std::chrono_literals;
using testing::childProgram;
using testing::FakeClock;
using testing::printedArgs;
using testing::readAll;
using testing::splitLines;
using testing::TempDir;

// Upper bound on real-time waits for real children and threads, so a hang fails the test instead
// of blocking forever.
constexpr auto kChildWait = 30s;

// Open descriptors (POSIX) or handles (Windows) of this process.
long openHandles() {
#ifdef _WIN32
  // GetProcessHandleCount reports 0 under Wine; probing every handle value works on both.
  long n = 0;
  // Handle values are multiples of 4 from 4 upward; any handle at or above the loop bound is not
  // counted.
  for (std::uintptr_t h = 4; h < 0x40000; h += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
  }
  return n;
#else
  long n = 0;
  // The iterator's own descriptor is counted too, which is harmless because callers only compare
  // two counts.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

class ExecutorTest : public ::testing::Test {
 protected:
  // A timeout or maxOutput of 0 selects the executor's defaults (30 s and 1048576 bytes, per the
  // limits test).
  RemoteCommandResponse run(std::vector<std::string> args, std::int64_t timeout = 0, std::int64_t maxOutput = 0,
                            std::map<std::string, std::string> env = {}, std::string workDir = "") {
    return executor.Execute(Context::background(), "req-1", childProgram(), args, timeout, maxOutput, env, workDir);
  }
  // Runs on its own thread and moves the fake clock on until the run ends, so a time limit
  // fires however long the child takes to start.
  // With readyFile, the clock moves only once the child has written that file.
  RemoteCommandResponse runAdvancing(const Context& ctx, std::vector<std::string> args, std::int64_t timeout,
                                     const std::string& readyFile = "") {
    // The task captures ctx and args by reference; f.get() below keeps them alive until the run
    // has returned.
    auto f = std::async(std::launch::async, [&] {
      return executor.Execute(ctx, "req-t", childProgram(), args, timeout, 0, {}, "");
    });
    waitForFile(readyFile);
    // Each round moves the clock by the whole timeout, so the first round after the child starts
    // passes the limit; 600 rounds of 50 ms cap this at 30 s of real time.
    for (int i = 0; i < 600 && f.wait_for(50ms) != std::future_status::ready; ++i) {  // real-time: a real child
      clock.advance(std::chrono::seconds(timeout));
    }
    return f.get();
  }
  static void waitForFile(const std::string& path) {
    // An empty path returns at once; otherwise waits up to 3000 × 10 ms for the child to write the
    // file.
    for (int i = 0; !path.empty() && i < 3000 && readAll(path).empty(); ++i) {
      std::this_thread::sleep_for(10ms);  // real-time: a real child's start
    }
  }
  std::vector<nlohmann::json> audits() {
    std::lock_guard lock(mu);
    return records;
  }

  FakeClock clock;
  platform::SystemProcessRunner runner{clock};
  std::mutex mu;
  std::vector<nlohmann::json> records;
  // The audit sink locks mu because several Execute calls can run at once on separate threads.
  Executor executor{defaultCommandPolicy(),
                    [this](const nlohmann::json& r) {
                      std::lock_guard lock(mu);
                      records.push_back(r);
                    },
                    runner, clock};
  TempDir dir;
};

// A command matching the blocklist never reaches the runner: no spec is recorded, the exit code is
// -1, the duration 0, and the error names the matching pattern.
TEST_F(ExecutorTest, RefusedCommandDoesNotRunAndIsAuditedAsError) {
  testing::FakeProcessRunner fake;
  std::vector<nlohmann::json> seen;
  Executor ex(defaultCommandPolicy(), [&](const nlohmann::json& r) { seen.push_back(r); }, fake, clock);
  const auto resp = ex.Execute(Context::background(), "r9", "shutdown", {"/s", "/t", "0"}, 0, 0, {}, "");
  EXPECT_TRUE(fake.specs().empty());
  EXPECT_EQ(resp.RequestID, "r9");
  EXPECT_EQ(resp.ExitCode, -1);
  EXPECT_EQ(resp.DurationMs, 0);
  EXPECT_FALSE(resp.Truncated);
  EXPECT_EQ(resp.Error, "blocked by policy: shutdown*");
  ASSERT_EQ(seen.size(), 1u);
  const auto& a = seen[0];
  EXPECT_EQ(a["automation.allowed"], false);
  EXPECT_EQ(a["log.level"], "error");
  // The audited args field joins the command and its arguments with single spaces.
  EXPECT_EQ(a["automation.args"], "shutdown /s /t 0");
  EXPECT_EQ(a["automation.policy_reason"], "blocked by policy: shutdown*");
  EXPECT_EQ(a["error.message"], "blocked by policy: shutdown*");
}

// Timeouts are seconds: 0 and negatives give the 30 s default, 1000 is capped to 300 s; output 0
// or negative gives 1048576 bytes, which 5000000 is capped to; 10 and 100 pass through unchanged.
TEST_F(ExecutorTest, TimeAndOutputLimitsTakeDefaultsAndPolicyCaps) {
  struct Case {
    std::int64_t timeout, maxOutput;
    Duration wantLimit;
    std::size_t wantCapture;
  };
  const Case cases[] = {
      {0, 0, 30s, 1048576}, {1000, 5000000, 300s, 1048576}, {10, 100, 10s, 100}, {-5, -1, 30s, 1048576},
  };
  testing::FakeProcessRunner fake;
  // next is the result the fake hands back for each run.
  fake.next.started = true;
  fake.next.exitCode = 0;
  // An empty sink: these runs write no audit records.
  Executor ex(defaultCommandPolicy(), {}, fake, clock);
  for (const auto& c : cases) {
    (void)ex.Execute(Context::background(), "r", "prog", {"a b", "c"}, c.timeout, c.maxOutput, {}, "");
  }
  const auto specs = fake.specs();
  ASSERT_EQ(specs.size(), std::size(cases));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].timeLimit, cases[i].wantLimit) << i;
    EXPECT_EQ(specs[i].captureLimitBytes, cases[i].wantCapture) << i;
    // Arguments reach the spec unsplit ("a b" stays one), and combineOutput stays false so stdout
    // and stderr are captured apart.
    EXPECT_EQ(specs[i].args, (std::vector<std::string>{"a b", "c"}));
    EXPECT_FALSE(specs[i].combineOutput);
  }
}

TEST_F(ExecutorTest, OutputBeyondTheLimitIsDroppedAndExactlyTheLimitCountsAsTruncated) {
  // 150 bytes against a limit of 100: the first 100 are kept, Truncated is set, and it is not an
  // error.
  const auto over = run({"out:" + std::string(150, 'x')}, 0, 100);
  EXPECT_EQ(over.Stdout, std::string(100, 'x'));
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.ExitCode, 0);
  EXPECT_EQ(over.Error, "");
  // Exactly 100 bytes on stderr with a limit of 100 already counts as truncated, while 99 on
  // stdout below does not.
  EXPECT_TRUE(run({"err:" + std::string(100, 'e')}, 0, 100).Truncated);
  const auto under = run({"out:" + std::string(99, 'x')}, 0, 100);
  EXPECT_FALSE(under.Truncated);
  EXPECT_EQ(under.Stdout.size(), 99u);

  // Both streams flooded well past the limit: no deadlock, the program runs to its end.
  const auto flood = run({"repeat-both:2200:" + std::string(1000, 'f'), "out:done", "exit:4"}, 0, 1000000);
  // 2200 × 1000 bytes is 2200000 per stream; each stream is capped to the 1000000 limit on its
  // own, and "out:done" falls beyond it.
  EXPECT_EQ(flood.ExitCode, 4);
  EXPECT_EQ(flood.Stdout.size(), 1000000u);
  EXPECT_EQ(flood.Stderr.size(), 1000000u);
  EXPECT_TRUE(flood.Truncated);
}

TEST_F(ExecutorTest, ExitStatusesAndStartFailures) {
  // A non-zero exit code is a result, not a failure: the encoded response carries no "error"
  // member.
  const auto three = run({"out:partial", "exit:3"});
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_EQ(three.Stdout, "partial");
  EXPECT_EQ(encodeRemoteCommandResponse(three).find("\"error\""), std::string::npos);

  struct Case {
    const char* name;
    std::string command;
    std::string workDir;
  };
  // Three ways a start fails: a program that cannot be found, a work folder that does not exist,
  // and an empty command.
  const Case cases[] = {
      {"unknown program", "zarvo-no-such-program-here", ""},
      {"missing folder", childProgram(), dir.file("missing")},
      {"empty command", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = executor.Execute(Context::background(), "r", c.command, {"out:x"}, 0, 0, {}, c.workDir);
    EXPECT_EQ(r.ExitCode, -1) << c.name;
    EXPECT_FALSE(r.Error.empty()) << c.name;
    EXPECT_EQ(r.Stdout, "") << c.name;
  }
  const auto a = audits();
  // Four records: the exit-3 run and the three start failures, in that order.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0]["log.level"], "info");
  EXPECT_EQ(a[0]["automation.exit_code"], 3);
  EXPECT_FALSE(a[0].contains("error.message"));
  EXPECT_EQ(a[1]["log.level"], "error");
  // The unknown program passed the policy yet failed to start, so it is audited as allowed but at
  // error level.
  EXPECT_EQ(a[1]["automation.allowed"], true);
}

TEST_F(ExecutorTest, ArgumentsEnvironmentAndFolderReachTheChildAsGiven) {
  // Spaces, quotes, a trailing backslash, non-ASCII UTF-8 bytes, an empty string and a mixed quote
  // each must arrive as exactly one argument.
  const std::vector<std::string> odd = {"a b", "\"quoted\"", "back\\slash\\", "caf\xc3\xa9 \xe2\x9c\x93", "", "x\"y z"};
  // The leading "args" step makes the child print the remaining arguments for printedArgs to read
  // back.
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), odd.begin(), odd.end());
  const auto r = run(steps);
  EXPECT_EQ(printedArgs(r.Stdout), odd);

  testing::ScopedEnv agentVar("ZEXEC_A", "agent");
  // The request's value replaces the agent's ZEXEC_A, ZEXEC_B is added, and a value holding "="
  // keeps everything after the first one.
  const auto env = run({"env:ZEXEC_"}, 0, 0, {{"ZEXEC_A", "request"}, {"ZEXEC_B", "b=c"}});
  EXPECT_EQ(splitLines(env.Stdout), (std::vector<std::string>{"ZEXEC_A=request", "ZEXEC_B=b=c"}));
  // Without extra variables the agent's environment passes unchanged.
  EXPECT_EQ(splitLines(run({"env:ZEXEC_"}).Stdout), (std::vector<std::string>{"ZEXEC_A=agent"}));

  const auto cwd = run({"cwd"}, 0, 0, {}, dir.path().string());
  ASSERT_EQ(splitLines(cwd.Stdout).size(), 1u);
  // equivalent() is used because the printed folder may be spelled differently from dir.path()
  // while naming the same place.
  EXPECT_TRUE(std::filesystem::equivalent(splitLines(cwd.Stdout)[0], dir.path()));
}

#ifdef _WIN32
TEST_F(ExecutorTest, EnvironmentNamesCompareWithoutCaseOnWindows) {
  testing::ScopedEnv agentVar("ZEXEC_C", "agent");
  // The request's lower-case name replaces the agent's ZEXEC_C, so the child sees one variable
  // spelled as the request gave it.
  const auto env = run({"env:ZEXEC_"}, 0, 0, {{"zexec_c", "request"}});
  EXPECT_EQ(splitLines(env.Stdout), (std::vector<std::string>{"zexec_c=request"}));
}
#endif

TEST_F(ExecutorTest, TimeLimitKillsTheProgramAndItsChildren) {
  const std::string pidFile = dir.file("grandchild.pid");
  // The child spawns a grandchild and writes its pid; the clock moves only after that file
  // appears, and the 2 s limit then fires.
  const auto r = runAdvancing(Context::background(), {"spawn:" + pidFile, "sleep:60000"}, 2, pidFile);
  EXPECT_EQ(r.Error, "command timed out");
  EXPECT_EQ(r.ExitCode, -1);
  // DurationMs is measured on the fake clock, so it reaches at least the 2000 ms limit.
  EXPECT_GE(r.DurationMs, 2000);
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  // The grandchild must be gone as well, not only the direct child.
  EXPECT_TRUE(testing::processGone(std::stoll(readAll(pidFile))));

  // An earlier deadline of the caller counts as a time limit too.
  const auto callerCtx = Context::withTimeout(Context::background(), clock, 1s);
  // The request allows 100 s, but the caller's 1 s deadline passes in the first clock advance, and
  // that is reported the same way as the command's own limit.
  const auto early = runAdvancing(callerCtx, {"sleep:60000"}, 100);
  EXPECT_EQ(early.Error, "command timed out");
}

TEST_F(ExecutorTest, CallersCancellationReportsTheSystemsStatusWithoutError) {
  // Cancellation comes only after the pid file exists, so the child is known to be running when it
  // is stopped.
  const auto ctx = Context::withCancel(Context::background());
  const std::string pidFile = dir.file("started.pid");
  auto f = std::async(std::launch::async, [&] {
    return executor.Execute(ctx, "c", childProgram(), {"spawn:" + pidFile, "sleep:60000"}, 0, 0, {}, "");
  });
  waitForFile(pidFile);
  ctx.cancel();
  const auto r = f.get();
  // A caller's cancel is not an error: the error stays empty, the exit code is whatever the system
  // reported for the killed child, and the audit is at info level.
  EXPECT_EQ(r.Error, "");
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(audits().back()["log.level"], "info");
}

TEST_F(ExecutorTest, AuditCarriesEveryKeyAndMasksSecretsOfTheEnvironment) {
  // The secret value also appears inside the "--token=" argument, which must be masked in the
  // audit.
  const auto r = run({"out:hi", "--token=s3cr3t-value"}, 0, 0, {{"API_TOKEN", "s3cr3t-value"}, {"COLOR", "hi"}});
  EXPECT_EQ(r.Stdout, "hi");
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  const auto& rec = a[0];
  for (const char* key : {"@timestamp", "dataset", "event.kind", "event.category", "event.type", "event.action",
                          "automation.request_id", "automation.command", "automation.args", "automation.exit_code",
                          "automation.duration_ms", "automation.allowed", "automation.policy_reason",
                          "automation.output_truncated", "log.level"}) {
    EXPECT_TRUE(rec.contains(key)) << key;
  }
  // Exactly 15 keys: no additional field, such as error.message, is present on a successful run.
  EXPECT_EQ(rec.size(), 15u);
  EXPECT_EQ(rec["dataset"], "automation");
  EXPECT_EQ(rec["event.action"], "remote_command");
  EXPECT_EQ(rec["automation.request_id"], "req-1");
  EXPECT_EQ(rec["automation.args"], childProgram() + " out:hi --token=****");
  EXPECT_EQ(rec["log.level"], "info");
  EXPECT_EQ(rec["automation.policy_reason"], "no allowlist configured, allowed by default");
  EXPECT_EQ(rec.dump().find("s3cr3t"), std::string::npos);

  // A sink that throws loses its record only.
  Executor throwing(defaultCommandPolicy(), [](const nlohmann::json&) { throw std::runtime_error("disk full"); },
                    runner, clock);
  // The sink's exception does not change the run's result.
  EXPECT_EQ(throwing.Execute(Context::background(), "r", childProgram(), {"exit:0"}, 0, 0, {}, "").ExitCode, 0);
  // looksSecret judges a variable name, here "Password" in mixed case.
  EXPECT_TRUE(looksSecret("db_Password"));
  EXPECT_FALSE(looksSecret("PATH"));
}

TEST_F(ExecutorTest, AuditMasksWholeSecretArgumentsAndNothingElse) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string audited;
  };
  const Case cases[] = {
      // A short "secret" would let a caller rewrite its own audit line.
      {"echo", {"hello"}, {{"MY_TOKEN", "o"}}, "echo hello"},
      {"echo", {"hello", "tok-1234"}, {{"MY_TOKEN", "tok-1234"}}, "echo hello ****"},
      {"curl", {"-H", "X-Key=tok-1234", "--pass=tok-1234"}, {{"A_SECRET", "tok-1234"}}, "curl -H X-Key=**** --pass=****"},
      // Only whole arguments, and never the program.
      {"echo", {"pre-tok-1234", "tok-1234-post"}, {{"MY_TOKEN", "tok-1234"}}, "echo pre-tok-1234 tok-1234-post"},
      {"tok-1234", {}, {{"MY_TOKEN", "tok-1234"}}, "tok-1234"},
      // A value is masked for a secret-looking name only.
      {"echo", {"tok-1234"}, {{"COLOR", "tok-1234"}}, "echo tok-1234"},
      // The agent's own key, whatever the request's environment says.
      {"echo", {"agent-key-9", "KEY=agent-key-9"}, {}, "echo **** KEY=****"},
  };
  testing::FakeProcessRunner fake;
  fake.next.started = true;
  fake.next.exitCode = 0;
  std::vector<nlohmann::json> seen;
  ExecutorOptions options;
  // The list holds an empty entry next to the real key.
  options.ownSecrets = [] { return std::vector<std::string>{"agent-key-9", ""}; };
  Executor ex(defaultCommandPolicy(), [&](const nlohmann::json& r) { seen.push_back(r); }, fake, clock, options);
  for (const auto& c : cases) {
    seen.clear();
    (void)ex.Execute(Context::background(), "r", c.command, c.args, 0, 0, c.env, "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["automation.args"], c.audited);
    EXPECT_EQ(seen[0]["automation.command"], c.command);
  }
}

TEST_F(ExecutorTest, RefusesRequestsThatWouldChangeWhatRunsOrWhere) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string workDir;
    std::string reason;
  };
  // A plain file, so a work_dir that exists but is not a directory can be refused.
  testing::writeAll(dir.file("plain"), "x");
  const std::string loader = " is not allowed: it changes how programs are loaded or found, or is the agent's own setting";
  // Loader and search-path variables are refused whatever their case, as are the agent's own
  // setting, secret-looking names and exported shell functions; then malformed names and values,
  // then bad work folders.
  const Case cases[] = {
      {{{"LD_PRELOAD", "/tmp/x.so"}}, "", "environment variable LD_PRELOAD" + loader},
      {{{"ld_library_path", "/tmp"}}, "", "environment variable ld_library_path" + loader},
      {{{"DYLD_INSERT_LIBRARIES", "x"}}, "", "environment variable DYLD_INSERT_LIBRARIES" + loader},
      {{{"Path", "C:\\evil"}}, "", "environment variable Path" + loader},
      {{{"PATHEXT", ".X"}}, "", "environment variable PATHEXT" + loader},
      {{{"ComSpec", "x"}}, "", "environment variable ComSpec" + loader},
      {{{"PSModulePath", "x"}}, "", "environment variable PSModulePath" + loader},
      {{{"ZARVO_QUEUE", "x"}}, "", "environment variable ZARVO_QUEUE" + loader},
      {{{"API_KEY", "x"}}, "", "environment variable API_KEY" + loader},
      {{{"BASH_ENV", "/tmp/x"}}, "", "environment variable BASH_ENV" + loader},
      {{{"BASH_FUNC_ls%%", "() { id; }"}}, "", "environment variable BASH_FUNC_ls%%" + loader},
      {{{"A=B", "x"}}, "", "invalid environment variable name: empty, or holding \"=\" or a NUL byte"},
      {{{"", "x"}}, "", "invalid environment variable name: empty, or holding \"=\" or a NUL byte"},
      {{{std::string("N\0M", 3), "x"}}, "", "invalid environment variable name: empty, or holding \"=\" or a NUL byte"},
      {{{"GOOD", std::string("a\0b", 3)}}, "", "invalid environment variable GOOD: its value holds a NUL byte"},
      {{}, "relative/dir", "work_dir must be an absolute path: relative/dir"},
      {{}, dir.file("missing"), "work_dir is not an existing directory: " + dir.file("missing")},
      {{}, dir.file("plain"), "work_dir is not an existing directory: " + dir.file("plain")},
  };
  testing::FakeProcessRunner fake;
  std::vector<nlohmann::json> seen;
  Executor ex(defaultCommandPolicy(), [&](const nlohmann::json& r) { seen.push_back(r); }, fake, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    seen.clear();
    // Every case is refused before running and audited once with allowed set to false.
    const auto resp = ex.Execute(Context::background(), "r", "echo", {"x"}, 0, 0, c.env, c.workDir);
    EXPECT_EQ(resp.Error, c.reason);
    EXPECT_EQ(resp.ExitCode, -1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["automation.allowed"], false);
  }
  // No case reached the runner.
  EXPECT_TRUE(fake.specs().empty());
  fake.next.started = true;
  fake.next.exitCode = 0;
  // A harmless variable with an existing absolute folder passes the same checks.
  EXPECT_EQ(ex.Execute(Context::background(), "r", "echo", {}, 0, 0, {{"LANG", "C"}}, dir.path().string()).ExitCode, 0);
}

TEST_F(ExecutorTest, RemoteCommandsPassTheHostGateAndItsCap) {
  // A runner that holds every run until released, so runs can be counted while they last.
  class HeldRunner final : public platform::ProcessRunner {
   public:
    // Counts each run as started, then blocks until release(), so the test can hold runs open and
    // count them.
    platform::ProcessResult run(const Context&, const platform::ProcessSpec&) override {
      std::unique_lock lock(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      platform::ProcessResult r;
      r.started = true;
      r.exitCode = 0;
      return r;
    }
    bool waitRunning(int n) {
      std::unique_lock lock(mu_);
      // True once n runs are inside run(), or false after kChildWait.
      return cv_.wait_for(lock, kChildWait, [&] { return running_ >= n; });  // real-time: real threads
    }
    void release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    bool released_ = false;
  } held;
  std::vector<nlohmann::json> seen;
  std::mutex seenMu;
  ExecutorOptions options;
  options.gate.maxConcurrent = 2;
  Executor ex(defaultCommandPolicy(), [&](const nlohmann::json& r) {
    std::lock_guard lock(seenMu);
    seen.push_back(r);
  }, held, clock, options);
  RemoteCommandRequest req;
  req.Command = "echo";
  std::vector<std::future<RemoteCommandResponse>> runs;
  // Declared after the runs, so a failed assertion releases them before their futures wait.
  struct ReleaseOnExit {
    HeldRunner& r;
    ~ReleaseOnExit() { r.release(); }
  } releaseOnExit{held};
  for (int i = 0; i < 2; ++i) {
    req.RequestID = "held-" + std::to_string(i);
    // req is captured by value, so renaming it for the next run does not change one already
    // started.
    runs.push_back(std::async(std::launch::async, [&ex, req] { return ex.ExecuteRemoteCommand(Context::background(), req); }));
  }
  // Both slots of the cap of 2 are now taken by held runs.
  ASSERT_TRUE(held.waitRunning(2)) << "the two held runs did not start";
  req.RequestID = "third";
  const auto third = ex.ExecuteRemoteCommand(Context::background(), req);
  EXPECT_EQ(third.Error, "too many remote commands running: at most 2 at once");
  EXPECT_EQ(third.ExitCode, -1);
  {
    std::lock_guard lock(seenMu);
    // The held runs have not returned, so only the refused third has been audited so far.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["automation.request_id"], "third");
    EXPECT_EQ(seen[0]["automation.allowed"], false);
    EXPECT_EQ(seen[0]["log.level"], "error");
  }
  // Playbook steps and other direct runs do not count against the cap.
  held.release();
  for (auto& f : runs) EXPECT_EQ(f.get().ExitCode, 0);
  // After the held runs finish, their slots are free and a new remote command is admitted.
  EXPECT_EQ(ex.ExecuteRemoteCommand(Context::background(), req).ExitCode, 0);

  // A closed gate refuses before any policy check.
  testing::FakeProcessRunner fake;
  ExecutorOptions closed;
  // A non-empty refusal closes the gate; the response's error is that text verbatim and the runner
  // is never called.
  closed.gate.refusal = "remote commands are turned off by the host policy";
  Executor off(defaultCommandPolicy(), {}, fake, clock, closed);
  EXPECT_EQ(off.ExecuteRemoteCommand(Context::background(), req).Error, closed.gate.refusal);
  EXPECT_TRUE(fake.specs().empty());
}

TEST_F(ExecutorTest, ManyConcurrentCommandsLeaveNoDescriptorsBehind) {
  // Runs n commands at once; how many printed their own number and exited 0.
  auto runMany = [this](int n) {
    std::vector<std::future<RemoteCommandResponse>> runs;
    for (int i = 0; i < n; ++i) {
      runs.push_back(std::async(std::launch::async, [this, i] { return run({"out:" + std::to_string(i)}); }));
    }
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      // A run still going after kChildWait is not counted as ok.
      if (runs[i].wait_for(kChildWait) != std::future_status::ready) continue;  // real-time: real children
      const auto r = runs[i].get();
      ok += r.ExitCode == 0 && r.Stdout == std::to_string(i) ? 1 : 0;
    }
    return ok;
  };
  // A first concurrent round: the C runtime's and the system's lazily made objects (locks under
  // contention, thread pools) are not leaks.
  ASSERT_EQ(runMany(8), 8);
  // Measured only after the warm-up round, so objects made lazily on first use are already counted
  // in the baseline.
  const long before = openHandles();
  ASSERT_GT(before, 0);
  constexpr int kCommands = 200;
  EXPECT_EQ(runMany(kCommands), kCommands);
  // 208 records: the 8 warm-up runs plus the 200 measured ones, one each.
  EXPECT_EQ(audits().size(), static_cast<std::size_t>(kCommands + 8));
  // A leak per command shows as hundreds; the system may still make an object or two lazily
  // (under Wine one more handle was seen now and then).
  EXPECT_LE(openHandles(), before + 5);
}

}  // namespace
}  // namespace zarvo::automation
