/*
 * Exercises QueueDriver, which runs one pass at a time over the queue files, and runAgent, which
 * enrolls the agent, starts its named tasks and drives the queue until cancelled. Each pass
 * returns a PassResult whose kind says what happened and whose sleep says how long to wait before
 * the next pass. The fixture wires an AgentServices bundle to fakes: a fake clock, FakeQueues with
 * a scripted rotation result but real file appends and renames, a hook that records installs and
 * stops, and a signal source a test can make pending. Flushes are recorded as name and path pairs
 * so their order can be checked.
 */
#include "core/run_loop.h"

#include <gtest/gtest.h>

#include "core/settings.h"

#include <atomic>
#include <set>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/files.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = PassResult::Kind;

// Queue files in a temp folder; rotation results are scripted, appends are real.
class FakeQueues final : public QueueStore {
 public:
  explicit FakeQueues(const TempDir& dir) : dir_(dir) {}
  std::vector<std::string> queuePaths() const override { return {dir_.file("a.jsonl"), dir_.file("b.jsonl")}; }
  std::string dockerQueuePath() const override { return dir_.file("docker.jsonl"); }
  // Counts every call. Returns the scripted error when rotateError is set; otherwise nextWork is
  // handed back as the list of work files to flush.
  Expected<std::vector<std::string>> rotateAllQueues() override {
    ++rotations;
    if (rotateError) return fail(Error::unavailable("mkdir /x: permission denied"));
    return nextWork;
  }
  // Re-queues a leftover by appending its bytes to a.jsonl. When appendFails is set, it fails
  // before reading anything, so the leftover stays on disk.
  Expected<void> appendFileToQueue(const std::string& path) override {
    if (appendFails) return fail(Error::unavailable("disk full"));
    auto data = platform::readFile(path);
    if (!data) return fail(data.error());
    return platform::appendBytes(dir_.file("a.jsonl"), *data);
  }
  Expected<void> appendLines(const std::vector<std::string>& lines) override {
    for (const auto& l : lines) appended.push_back(l);
    return {};
  }
  Expected<void> renameQueueFile(const std::string& from, const std::string& to) override {
    return platform::renameReplace(from, to);
  }
  // A work path listed in resumable is one the driver must flush where it lies instead of
  // re-queuing it.
  bool resumesInPlace(const std::string& workPath) const override { return resumable.count(workPath) > 0; }
  std::set<std::string> resumable;

  std::vector<std::string> nextWork;
  bool rotateError = false;
  bool appendFails = false;
  int rotations = 0;
  std::vector<std::string> appended;

 private:
  // Only a reference is kept, so the TempDir must outlive this object.
  const TempDir& dir_;
};

class CountingHook final : public CollectorHook {
 public:
  void install(const Context& ctx) override { installed = ctx; }
  void stopForShutdown() override { ++stops; }
  std::optional<Context> installed;
  int stops = 0;
};

class OneSignal final : public platform::SignalWatch {
 public:
  // exchange(false) reports a pending signal once and clears it, so a second pass does not see it
  // again.
  bool takePending() override { return pending.exchange(false); }
  // Keeps the callback so a test can end the driver's wait between passes from outside.
  void setUrgentWake(std::function<void()> w) override { wake = std::move(w); }
  void markStopped() override { ++stopped; }
  std::atomic<bool> pending{false};
  std::function<void()> wake;
  std::atomic<int> stopped{0};
};

class QueueDriverTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir exists before queues takes its reference.
  QueueDriverTest() : queues(dir) {
    s.clock = &clock;
    s.tasks = &runner;
    s.queues = &queues;
    s.collectors = &hook;
    // Both predicates read the fixture flags on every call, so a test can change them between
    // passes.
    s.shouldCollectLogs = [this] { return collect; };
    s.hasMissionConfig = [this] { return haveConfig; };
    s.flush = [this](const Context&, const std::string& path, const std::string& name,
                     std::int64_t batch) -> Expected<void> {
      flushes.emplace_back(name, path);
      // The driver is built with batch 100, and every flush must pass that value on.
      EXPECT_EQ(batch, 100);
      if (flushFails) return fail(Error::unavailable("upload failed"));
      return {};
    };
  }

  QueueDriver driver(Duration poll = 5s) {
    // Each call builds a new driver. Backoff lives in a driver across its passes, so tests that
    // check backoff keep one driver and call pass on it repeatedly.
    return QueueDriver(s, caller, runCtx, &signals, 100, poll);
  }

  TempDir dir;
  FakeClock clock;
  TaskRunner runner;
  FakeQueues queues;
  CountingHook hook;
  OneSignal signals;
  AgentServices s;
  Context caller = Context::withCancel(Context::background());
  // runCtx is derived from caller. The shutdown test cancels caller and expects the pass to report
  // a stop by context.
  Context runCtx = Context::withCancel(caller);
  bool collect = true;
  bool haveConfig = true;
  bool flushFails = false;
  std::vector<std::pair<std::string, std::string>> flushes;
};

// An empty rotation list gives Idle with the poll interval as sleep. In debug mode the log names
// both queue paths, joined by a comma.
TEST_F(QueueDriverTest, IdlePassSleepsThePollIntervalAndLogsThePathsInDebug) {
  ScopedEnv debug("ZARVO_DEBUG", "1");
  LogCapture logs;
  auto d = driver();
  const PassResult r = d.pass();
  EXPECT_EQ(r.kind, Kind::Idle);
  EXPECT_EQ(r.sleep, 5s);
  EXPECT_TRUE(logs.contains("idle: queue empty (" + dir.file("a.jsonl") + "," + dir.file("b.jsonl") + ")"));
  // A zero or negative poll interval is raised to kMinPollInterval rather than turning into a busy
  // loop.
  EXPECT_EQ(driver(0s).pass().sleep, kMinPollInterval);
  EXPECT_EQ(driver(-3s).pass().sleep, kMinPollInterval);
}

// Flush names follow the position within one pass: the first work file is main, later ones are
// queue-2, queue-3 and so on. The docker queue is renamed to its .work path and flushed last, as
// docker.
TEST_F(QueueDriverTest, FlushNamesFollowThePositionInThePass) {
  queues.nextWork = {dir.file("b.jsonl.work")};
  EXPECT_EQ(driver().pass().kind, Kind::Flushed);
  queues.nextWork = {"w1", "w2", "w3"};
  testing::writeAll(queues.dockerQueuePath(), "{\"d\":1}\n");
  const PassResult r = driver().pass();
  EXPECT_EQ(r.kind, Kind::Flushed);
  // A pass that flushed asks for no sleep, so the next pass starts at once.
  EXPECT_EQ(r.sleep, 0s);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"main", dir.file("b.jsonl.work")}, {"main", "w1"}, {"queue-2", "w2"}, {"queue-3", "w3"},
      {"docker", queues.dockerQueuePath() + ".work"}};
  EXPECT_EQ(flushes, want);
  // The docker queue exists again, empty, and its events sit in the work file.
  EXPECT_EQ(testing::readAll(queues.dockerQueuePath()), "");
  EXPECT_EQ(testing::readAll(queues.dockerQueuePath() + ".work"), "{\"d\":1}\n");
}

// Each failed pass doubles the sleep from 2 s up to a 60 s cap. Seven failures give 2, 4, 8, 16,
// 32, then 60 because 64 would pass the cap, and 60 again.
TEST_F(QueueDriverTest, FailuresBackOffTwoToSixtyAndAnySuccessResets) {
  flushFails = true;
  queues.nextWork = {"w1"};
  auto d = driver();
  std::vector<Duration> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(d.pass().sleep);
  EXPECT_EQ(delays, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  flushFails = false;
  EXPECT_EQ(d.pass().kind, Kind::Flushed);
  flushFails = true;
  // One successful flush resets the backoff, so the next failure starts over at 2 s.
  EXPECT_EQ(d.pass().sleep, 2s);
  EXPECT_EQ(d.pass().sleep, 4s);
  queues.nextWork = {};
  EXPECT_EQ(d.pass().kind, Kind::Idle);  // an idle pass resets too
  queues.rotateError = true;
  LogCapture logs;
  // A rotation error counts as a failure. Since the idle pass just reset the backoff, it sleeps 2
  // s and logs the error text.
  EXPECT_EQ(d.pass().sleep, 2s);
  EXPECT_TRUE(logs.contains("rotateAllQueues error: mkdir /x: permission denied"));
}

// With two work files and failing flushes, only the first is attempted; w2 is left for a later
// pass.
TEST_F(QueueDriverTest, FirstFailedFlushStopsThePass) {
  flushFails = true;
  queues.nextWork = {"w1", "w2"};
  EXPECT_EQ(driver().pass().kind, Kind::Failed);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].first, "main");
}

// Without mission config the pass is Skipped with the poll sleep. Rotation is never called and the
// docker queue keeps its bytes.
TEST_F(QueueDriverTest, WithoutConfigurationNothingIsRotatedOrDeleted) {
  ScopedEnv debug("ZARVO_DEBUG", "1");
  LogCapture logs;
  haveConfig = false;
  collect = false;
  testing::writeAll(queues.dockerQueuePath(), "{\"d\":1}\n");
  const PassResult r = driver().pass();
  EXPECT_EQ(r.kind, Kind::Skipped);
  EXPECT_EQ(r.sleep, 5s);
  EXPECT_EQ(queues.rotations, 0);
  EXPECT_EQ(testing::readAll(queues.dockerQueuePath()), "{\"d\":1}\n");
  EXPECT_TRUE(logs.contains("skipping log collection - no enabled missions or log sources"));
}

// With config but no log sources, rotation still runs. Its work files are deleted without a flush,
// and no docker .work file remains.
TEST_F(QueueDriverTest, ConfigurationWithoutLogSourcesDropsTheRotatedFiles) {
  collect = false;
  const std::string work = dir.file("a.jsonl.work");
  testing::writeAll(work, "{\"a\":1}\n");
  testing::writeAll(queues.dockerQueuePath(), "{\"d\":1}\n");
  queues.nextWork = {work};
  EXPECT_EQ(driver().pass().kind, Kind::Skipped);
  EXPECT_TRUE(flushes.empty());
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_FALSE(std::filesystem::exists(queues.dockerQueuePath() + ".work"));
}

TEST_F(QueueDriverTest, DockerQueueRotation) {
  const std::string docker = queues.dockerQueuePath();
  const std::string work = docker + ".work";
  // Zero bytes: not rotated.
  testing::writeAll(docker, "");
  // A zero-byte docker queue is not rotated, so no .work file appears.
  EXPECT_EQ(driver().pass().kind, Kind::Idle);
  EXPECT_FALSE(std::filesystem::exists(work));

  // A leftover is re-queued into the primary queue before the rename.
  testing::writeAll(docker, "{\"new\":1}\n");
  testing::writeAll(work, "{\"old\":1}\n");
  // The old .work bytes are appended to a.jsonl before the docker queue is renamed onto the .work
  // path, so the rename replaces nothing unsent.
  EXPECT_EQ(driver().pass().kind, Kind::Flushed);
  EXPECT_EQ(testing::readAll(dir.file("a.jsonl")), "{\"old\":1}\n");
  EXPECT_EQ(testing::readAll(work), "{\"new\":1}\n");

  // A leftover that cannot be re-queued survives, and the docker queue is left for later; a
  // warning says so, at most once a minute.
  flushes.clear();
  queues.appendFails = true;
  testing::writeAll(docker, "{\"newer\":1}\n");
  {
    LogCapture logs;
    auto d = driver();
    // When the leftover cannot be re-queued, the docker queue is not rotated over it and the pass
    // ends Idle without a flush.
    EXPECT_EQ(d.pass().kind, Kind::Idle);
    clock.advance(59s);
    EXPECT_EQ(d.pass().kind, Kind::Idle);
    const std::string warning = "WARNING: cannot queue leftover work file " + work + " again: disk full";
    // The warning is rate-limited on the fake clock. After 59 s it has still appeared once;
    // reaching 60 s lets a second one through.
    EXPECT_EQ(logs.count(warning), 1);
    clock.advance(1s);
    EXPECT_EQ(d.pass().kind, Kind::Idle);
    EXPECT_EQ(logs.count(warning), 2);
  }
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(testing::readAll(work), "{\"new\":1}\n");
  EXPECT_EQ(testing::readAll(docker), "{\"newer\":1}\n");

  // A leftover beside an empty docker queue is re-queued all the same.
  queues.appendFails = false;
  testing::writeAll(docker, "");
  // An empty docker queue does not hold back a leftover: its bytes join a.jsonl and the .work file
  // is removed.
  EXPECT_EQ(driver().pass().kind, Kind::Idle);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(testing::readAll(dir.file("a.jsonl")), "{\"old\":1}\n{\"new\":1}\n");

  // A leftover with a resume offset is flushed where it is; the docker queue waits its turn.
  flushes.clear();
  testing::writeAll(work, "{\"resumed\":1}\n");
  testing::writeAll(docker, "{\"later\":1}\n");
  queues.resumable.insert(work);
  // A resumable leftover is flushed in place under the name docker. The waiting docker queue and
  // a.jsonl are left unchanged.
  EXPECT_EQ(driver().pass().kind, Kind::Flushed);
  EXPECT_EQ(flushes, (std::vector<std::pair<std::string, std::string>>{{"docker", work}}));
  EXPECT_EQ(testing::readAll(docker), "{\"later\":1}\n");
  EXPECT_EQ(testing::readAll(dir.file("a.jsonl")), "{\"old\":1}\n{\"new\":1}\n");
}

// A pending signal stops the pass. It logs "stopping", cancels runCtx and stops the collectors
// once; the signal source is marked stopped after the block's driver has finished.
TEST_F(QueueDriverTest, ShutdownByContextOrSignal) {
  {
    LogCapture logs;
    signals.pending = true;
    EXPECT_EQ(driver().pass().kind, Kind::Stopped);
    EXPECT_TRUE(logs.contains("zarvo-brevanter stopping"));
    EXPECT_TRUE(runCtx.cancelled());
    EXPECT_EQ(hook.stops, 1);
  }
  EXPECT_EQ(signals.stopped, 1);  // told once the shutdown is over
  LogCapture logs;
  // Cancelling the caller context also stops the pass, with a single log line, and marks the
  // signal source stopped a second time.
  caller.cancel();
  EXPECT_EQ(driver().pass().kind, Kind::Stopped);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"zarvo-brevanter stopped by context"}));
  EXPECT_EQ(signals.stopped, 2);
}

// A signal after which the system ends the process soon (console close, say) ends the wait
// between passes at once; the shutdown then runs and is reported over.
TEST_F(QueueDriverTest, UrgentSignalEndsTheWaitBetweenPasses) {
  LogCapture logs;
  // A 60 s poll keeps the loop asleep on the fake clock, so only the wake callback can end the
  // wait.
  auto d = driver(60s);
  ASSERT_TRUE(signals.wake);
  std::thread loop([&] { d.run(); });
  // Waits until run is inside its first sleep, so the wake arrives during the wait between passes.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  signals.pending = true;
  // The signal is made pending before wake is called, so the pass that follows sees it and stops.
  signals.wake();
  loop.join();  // without advancing the clock
  EXPECT_TRUE(logs.contains("zarvo-brevanter stopping"));
  EXPECT_TRUE(runCtx.cancelled());
  EXPECT_EQ(signals.stopped, 1);
}

// An empty API key ends runAgent before enrollment, with one error line and nothing else logged.
TEST(RunAgent, WithoutApiKeyLogsTheSetupLineAndReturns) {
  LogCapture logs;
  TempDir dir;
  FakeQueues queues(dir);
  AgentServices s;
  FakeClock clock;
  TaskRunner runner;
  s.clock = &clock;
  s.tasks = &runner;
  s.queues = &queues;
  bool enrolled = false;
  s.loadApiKey = [] { return std::string(); };
  s.ensureAgentRegistered = [&](const Context&) -> Expected<std::string> {
    enrolled = true;
    return std::string("x");
  };
  runAgent(Context::background(), s);
  EXPECT_FALSE(enrolled);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "ERROR: No agent API key available - see https://docs.zarvo.io/brevanter/enrollment "
                              "for setup instructions"}));
}

// Each named task receives the enrolled id. A task that throws is logged as PANIC and reported
// once. A slot with no operation starts nothing, so the log counts 2 tasks out of 3 slots.
TEST(RunAgent, StartsTheNamedTasksAfterEnrollmentAndDrivesTheQueueUntilCancelled) {
  LogCapture logs;
  TempDir dir;
  FakeQueues queues(dir);
  FakeClock clock;
  TaskRunner runner;
  CountingHook hook;
  SharedValue<std::string> agentId;
  AgentServices s;
  s.clock = &clock;
  s.tasks = &runner;
  s.queues = &queues;
  s.collectors = &hook;
  s.currentAgentId = &agentId;
  s.loadApiKey = [] { return std::string("zk-test"); };
  s.ensureAgentRegistered = [](const Context&) -> Expected<std::string> { return std::string("agent-7"); };
  std::mutex mu;
  std::vector<std::string> started;
  for (const char* name : {"heartbeatLoop", "metricsLoop"}) {
    // name is captured by value because the loop variable changes. started is guarded by mu
    // because the tasks run on other threads.
    s.namedTasks.push_back({name, [&, name](const Context& ctx, const std::string& id) {
                              {
                                std::lock_guard lock(mu);
                                started.push_back(std::string(name) + ":" + id);
                              }
                              if (std::string(name) == "metricsLoop") throw std::runtime_error("bad figure");
                              // The heartbeat task sleeps on the fake clock until its context is
                              // cancelled.
                              clock.sleepFor(ctx, 24h);
                            }});
  }
  s.namedTasks.push_back({"inventoryLoop", {}});  // a slot without its operation starts nothing
  s.flush = [](const Context&, const std::string&, const std::string&, std::int64_t) -> Expected<void> { return {}; };
  s.hasMissionConfig = [] { return true; };
  s.shouldCollectLogs = [] { return true; };
  int reports = 0;
  s.reportPanic = [&](const std::string&, const std::string&) { ++reports; };

  const Context ctx = Context::withCancel(Context::background());
  std::thread agent([&] { runAgent(ctx, s); });
  // The heartbeat task sleeps a day, the driver the poll interval.
  ASSERT_TRUE(clock.waitForSleepers(2));
  // Advancing 5 s wakes the driver for another pass. Waiting for two sleepers again confirms it
  // went back to sleep before the cancel.
  clock.advance(5s);
  ASSERT_TRUE(clock.waitForSleepers(2));
  ctx.cancel();
  agent.join();
  // joinAll waits for the named tasks, which end once the cancelled context cuts their sleep
  // short.
  runner.joinAll();

  EXPECT_EQ(agentId.get(), "agent-7");
  EXPECT_TRUE(logs.contains("agent registered with id=agent-7"));
  EXPECT_TRUE(logs.contains("PANIC in metricsLoop: bad figure"));
  EXPECT_TRUE(logs.contains("INFO: All agent tasks started (2)"));
  EXPECT_TRUE(logs.contains("zarvo-brevanter stopped by context"));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(started.size(), 2u);
  ASSERT_TRUE(hook.installed.has_value());
  // The context given to the collectors has been cancelled by the time runAgent returns.
  EXPECT_TRUE(hook.installed->cancelled());
}

}  // namespace
}  // namespace zarvo
