#include "control/collector_supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/test_support.h"

namespace zarvo {
namespace {

// Collector kinds whose gates and start results the test sets.
struct Scripted {
  bool gates[5] = {false, false, false, false, false};
  CollectorStart::Outcome outcome[5] = {CollectorStart::Outcome::Started, CollectorStart::Outcome::Started,
                                        CollectorStart::Outcome::Started, CollectorStart::Outcome::Started,
                                        CollectorStart::Outcome::Started};
  int starts[5] = {0, 0, 0, 0, 0};
  int stops[5] = {0, 0, 0, 0, 0};
  std::vector<Context> children[5];

  CollectorKinds kinds() {
    CollectorKinds k = standardCollectorKinds();
    CollectorKind* all[5] = {&k.docker, &k.shell, &k.eventLog, &k.inventory, &k.vulnerability};
    for (int i = 0; i < 5; ++i) {
      all[i]->gate = [this, i] { return gates[i]; };
      all[i]->start = [this, i](const Context& child) {
        ++starts[i];
        children[i].push_back(child);
        switch (outcome[i]) {
          case CollectorStart::Outcome::NoConfig: return CollectorStart::noConfig();
          case CollectorStart::Outcome::Failed: return CollectorStart::failed(Error::unavailable("docker: not found"));
          case CollectorStart::Outcome::Started: break;
        }
        return CollectorStart::started([this, i] { ++stops[i]; });
      };
    }
    return k;
  }
};

TEST(CollectorSupervisor, StartsOnceStopsOnceAndLogsInKindOrder) {
  Scripted s;
  CollectorSupervisor sup(s.kinds());
  const Context run = Context::withCancel(Context::background());
  sup.install(run);
  testing::LogCapture logs;
  s.gates[0] = s.gates[2] = true;
  sup.reconcile();
  sup.reconcile();  // the same configuration again: nothing happens
  EXPECT_EQ(s.starts[0], 1);
  EXPECT_EQ(s.starts[2], 1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"\xE2\x9C\x93 Docker collectors started (enabled by mission config)",
                                                    "\xE2\x9C\x93 Event Log collector started (enabled by mission config)"}));
  s.gates[2] = false;
  sup.reconcile();
  EXPECT_EQ(s.stops[2], 1);
  EXPECT_TRUE(s.children[2][0].cancelled());
  EXPECT_TRUE(logs.contains("\xE2\x9C\x97 Event Log collector stopped (disabled by mission config)"));

  sup.stopForShutdown();
  EXPECT_EQ(s.stops[0], 1);
  EXPECT_EQ(s.stops[2], 1);  // stopped once by the reconcile, not again
  run.cancel();  // cancelling the run reaches every collector
  EXPECT_TRUE(s.children[0][0].cancelled());
}

// Docker's child processes and the event log's last bookmark save must not be cut off by the end
// of the process; the other kinds only see their contexts end.
TEST(CollectorSupervisor, ShutdownRunsTheStopsOfDockerAndTheEventLog) {
  Scripted s;
  CollectorSupervisor sup(s.kinds());
  sup.install(Context::withCancel(Context::background()));
  for (bool& g : s.gates) g = true;
  sup.reconcile();
  sup.stopForShutdown();
  EXPECT_EQ(s.stops[0], 1);
  EXPECT_EQ(s.stops[2], 1);
  EXPECT_EQ(s.stops[1] + s.stops[3] + s.stops[4], 0);
}

// A paused service collects nothing: its running collectors stop, syncs meanwhile start none,
// and when it continues the missions decide again.
TEST(CollectorSupervisor, PauseStopsEveryCollectorUntilTheServiceContinues) {
  Scripted s;
  CollectorSupervisor sup(s.kinds());
  sup.install(Context::withCancel(Context::background()));
  s.gates[0] = s.gates[1] = s.gates[3] = true;
  sup.reconcile();
  testing::LogCapture logs;
  sup.setPaused(true);
  EXPECT_EQ(s.stops[0], 1);
  EXPECT_EQ(s.stops[3], 1);
  for (int i : {0, 1, 3}) EXPECT_TRUE(s.children[i].back().cancelled()) << i;  // the shell kind too
  sup.stopForShutdown();
  EXPECT_EQ(s.stops[0], 1) << "nothing left for the shutdown to stop";
  s.gates[2] = true;
  sup.reconcile();
  sup.setPaused(true);
  EXPECT_EQ(s.starts[2], 0);
  EXPECT_EQ(s.starts[0], 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"service paused: collectors stopped until it continues"});

  sup.setPaused(false);
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(s.starts[i], i == 2 ? 1 : 2) << i;
  EXPECT_FALSE(s.children[1].back().cancelled());
  EXPECT_TRUE(logs.contains("service continued: collectors follow the missions again"));
  EXPECT_TRUE(logs.contains("\xE2\x9C\x93 Event Log collector started (enabled by mission config)"));
}

TEST(CollectorSupervisor, FailedStartsRetryAndNoConfigIsSilent) {
  Scripted s;
  s.outcome[0] = CollectorStart::Outcome::Failed;
  s.outcome[3] = CollectorStart::Outcome::NoConfig;
  CollectorSupervisor sup(s.kinds());
  sup.install(Context::withCancel(Context::background()));
  testing::LogCapture logs;
  s.gates[0] = s.gates[3] = true;
  sup.reconcile();
  sup.reconcile();
  EXPECT_EQ(s.starts[0], 2);
  EXPECT_EQ(logs.count("docker collectors could not be started: docker: not found"), 2);
  EXPECT_EQ(logs.lines().size(), 2u);  // nothing for the kind without configuration
  EXPECT_TRUE(s.children[0][0].cancelled());
  sup.stopForShutdown();  // never started: its stop slot does nothing
  EXPECT_EQ(s.stops[0], 0);
}

TEST(CollectorSupervisor, ReenablingStartsAFreshCollector) {
  Scripted s;
  CollectorSupervisor sup(s.kinds());
  sup.install(Context::withCancel(Context::background()));
  testing::LogCapture logs;
  s.gates[1] = true;
  sup.reconcile();
  s.gates[1] = false;
  sup.reconcile();
  s.gates[1] = true;
  sup.reconcile();
  ASSERT_EQ(s.children[1].size(), 2u);
  EXPECT_TRUE(s.children[1][0].cancelled());
  EXPECT_FALSE(s.children[1][1].cancelled());
  EXPECT_EQ(logs.count("Shell activity collector started"), 2);
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

// Shutdown must not wait for a reconcile step that is busy elsewhere (a first scan, a bounded
// stop): the Docker stop function is called at once.
TEST(CollectorSupervisor, ShutdownStopDoesNotWaitForAReconcileUnderWay) {
  Scripted s;
  CollectorKinds kinds = s.kinds();
  std::mutex mu;
  std::condition_variable cv;
  bool inventoryEntered = false;
  bool release = false;
  kinds.inventory.start = [&](const Context&) {
    std::unique_lock lock(mu);
    inventoryEntered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return CollectorStart::started({});
  };
  CollectorSupervisor sup(std::move(kinds));
  sup.install(Context::withCancel(Context::background()));
  s.gates[0] = true;
  sup.reconcile();  // Docker running
  s.gates[3] = true;
  std::thread busy([&] { sup.reconcile(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inventoryEntered; });
  }
  sup.stopForShutdown();  // returns while the step still holds the supervisor lock
  EXPECT_EQ(s.stops[0], 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  busy.join();
}

}  // namespace
}  // namespace zarvo
