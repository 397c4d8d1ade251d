/*
 * Exercises the Windows service operator against a fake service manager, session, clock and event
 * log. Install is expected to register the service with its recovery settings and an event source,
 * and removal to undo both. Execute answers control requests with status reports, and
 * runAsWindowsService wraps either the dispatcher or a console session. The Execute tests run the
 * handler on its own thread and step it with FakeServiceSession::waitForReports, so each control
 * is sent only after the handler has posted the report before it. RunLoopProbe stands in for the
 * agent's run loop: it shows when the loop starts and when its context is cancelled, and it can
 * hold the loop's shutdown open past the stop limit.
 */
#include "operator/windows_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_service_control.h"
#include "fakes/test_support.h"

namespace zarvo::op {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using testing::EventEntry;
using testing::FakeClock;
using testing::FakeServiceManager;
using testing::FakeServiceSession;
namespace sc = platform::service_control;

// The accepted-controls mask every report is expected to carry once start-up is over; the
// StartPending and StopPending reports expect 0 instead.
constexpr std::uint32_t kAll = 7;

// The lambda captures its own copy of p, so the provider yields the same path on every call and
// does not depend on the argument's lifetime.
ExecutablePathFn pathIs(std::string p) {
  return [p] { return Expected<std::string>(p); };
}

TEST(WindowsServiceInstall, CreatesTheServiceWithItsConfigurationAndEventSource) {
  // The second path contains a space, so its expected binary path is wrapped in double quotes; the
  // first has no space and stays bare.
  struct Case {
    const char* exe;
    const char* binaryPath;
  } cases[] = {
      {R"(C:\zarvo\zarvo-agent.exe)", R"(C:\zarvo\zarvo-agent.exe)"},
      {R"(C:\Program Files\ZARVO\zarvo-agent.exe)", R"("C:\Program Files\ZARVO\zarvo-agent.exe")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Each case gets a fresh manager, so a service left by the previous case cannot satisfy the
    // count check.
    FakeServiceManager scm;
    ASSERT_TRUE(installWindowsService(scm, pathIs(c.exe)));
    ASSERT_EQ(scm.services.count("ZARVOBrevanter"), 1u);
    const auto& cfg = scm.services["ZARVOBrevanter"];
    EXPECT_EQ(cfg.displayName, "ZARVO Brevanter Security Agent");
    EXPECT_EQ(cfg.description, "ZARVO Trellvox security monitoring agent for Windows");
    EXPECT_EQ(cfg.binaryPath, c.binaryPath);
    using std::chrono::seconds;
    // Recovery is expected to hold three restart delays in this order, with the failure count
    // reset after 24 hours.
    EXPECT_EQ(cfg.restartDelays, (std::vector<Duration>{seconds(5), seconds(10), seconds(30)}));
    EXPECT_EQ(cfg.failureResetPeriod, std::chrono::hours(24));
    EXPECT_EQ(scm.eventSources.count("ZARVOBrevanter"), 1u);
  }
}

TEST(WindowsServiceInstall, Failures) {
  {
    SCOPED_TRACE("already installed: nothing changes");
    FakeServiceManager scm;
    ASSERT_TRUE(installWindowsService(scm, pathIs("C:\\a.exe")));
    // Clearing the call log after the first install leaves only what the second install does,
    // which is expected to be the single isInstalled query.
    scm.calls.clear();
    auto r = installWindowsService(scm, pathIs("C:\\b.exe"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "service ZARVOBrevanter already exists");
    EXPECT_EQ(scm.calls, std::vector<std::string>{"isInstalled"});
    // The first install's binary path survives, so the refused second install changed no
    // configuration.
    EXPECT_EQ(scm.services["ZARVOBrevanter"].binaryPath, "C:\\a.exe");
  }
  {
    SCOPED_TRACE("event source left over: the new service is deleted again");
    FakeServiceManager scm;
    // A pre-existing event source makes addEventSource fail after create has already succeeded,
    // which drives the rollback path.
    scm.eventSources.insert("ZARVOBrevanter");
    auto r = installWindowsService(scm, pathIs("C:\\a.exe"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("SetupEventLogSource() failed: ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("registry key already exists"));
    EXPECT_TRUE(scm.services.empty());
    // The remove comes only after addEventSource fails, and this is what leaves services empty
    // again.
    EXPECT_EQ(scm.calls, (std::vector<std::string>{"isInstalled", "create", "addEventSource", "remove"}));
  }
  {
    SCOPED_TRACE("no connection to the manager");
    FakeServiceManager scm;
    // The connection error is expected to reach the caller with its text unchanged.
    scm.connectError = Error::permissionDenied("connect to service manager: Access is denied.");
    auto r = installWindowsService(scm, pathIs("C:\\a.exe"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connect to service manager: Access is denied.");
  }
  {
    SCOPED_TRACE("no executable path: the manager is not asked");
    FakeServiceManager scm;
    // The path provider fails before anything else, so the manager is never called and its call
    // log stays empty.
    auto r = installWindowsService(scm, [] { return Expected<std::string>(fail(Error::unavailable("no path"))); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no path");
    EXPECT_TRUE(scm.calls.empty());
  }
}

TEST(WindowsServiceRemove, RemovesServiceThenEventSourceAndReportsEachFailure) {
  FakeServiceManager scm;
  ASSERT_TRUE(installWindowsService(scm, pathIs("C:\\a.exe")));
  ASSERT_TRUE(removeWindowsService(scm));
  EXPECT_TRUE(scm.services.empty());
  EXPECT_TRUE(scm.eventSources.empty());

  // With nothing installed, a second removal is expected to fail with the not-installed error
  // rather than succeed quietly.
  auto again = removeWindowsService(scm);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service ZARVOBrevanter is not installed");

  ASSERT_TRUE(installWindowsService(scm, pathIs("C:\\a.exe")));
  // Dropping the event source behind the manager's back makes the event-source step fail after the
  // service itself has already been removed.
  scm.eventSources.clear();
  auto r = removeWindowsService(scm);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("RemoveEventLogSource() failed: ")) << r.error().text();
  EXPECT_TRUE(scm.services.empty()) << "the service is gone although the event source was not removed";
}

// The run loop as the handler sees it: it returns once its context ends, after its shutdown,
// which a test can hold up.
struct RunLoopProbe {
  // Set when the run function is entered; tests spin on it before sending controls that must find
  // the loop running.
  std::atomic<bool> started{false};
  // Set once the handler's context is seen cancelled, which is how a test knows the stop reached
  // the loop.
  std::atomic<bool> sawCancel{false};
  // When true, the loop keeps running after cancellation until released is cancelled, so the
  // handler's stop limit can expire first.
  std::atomic<bool> holdShutdown{false};
  std::atomic<bool> returned{false};
  // A context of its own, independent of the handler's context; cancelling it lets a held shutdown
  // finish.
  Context released = Context::withCancel(Context::background());

  // The returned lambda captures this, so the probe must outlive every thread that runs the loop.
  // returned is set last, after any held shutdown.
  RunAgentFn fn() {
    return [this](const Context& ctx) {
      started = true;
      while (!ctx.cancelled()) std::this_thread::yield();
      sawCancel = true;
      if (holdShutdown) {
        while (!released.cancelled()) std::this_thread::yield();
      }
      returned = true;
    };
  }
};

// checkPoint and waitHint default to 0, which is what every expected report carries except
// StopPending.
ServiceStatus st(ServiceState s, std::uint32_t accepted, std::uint32_t checkPoint = 0, std::uint32_t waitHint = 0) {
  ServiceStatus x;
  x.state = s;
  x.acceptedControls = accepted;
  x.checkPoint = checkPoint;
  x.waitHintMs = waitHint;
  return x;
}

TEST(WindowsServiceExecute, ControlRequestsAndTheirReports) {
  FakeClock clock;
  auto log = std::make_shared<testing::FakeServiceEventLog>();
  FakeServiceSession session;
  RunLoopProbe loop;
  std::vector<bool> pauses;  // written on the handler's task, read after it ended
  windowsService svc(clock, log, loop.fn(), [&](bool paused) { pauses.push_back(paused); });
  // Seeded with a value Execute must overwrite, so the check against {false, 0} proves the result
  // came from Execute.
  std::pair<bool, std::uint32_t> result{true, 9};
  std::thread t([&] { result = svc.Execute({}, session); });

  // Two reports (StartPending, then Running) mean the handler is ready to take controls.
  ASSERT_TRUE(session.waitForReports(2));
  session.send(sc::kPause);
  ASSERT_TRUE(session.waitForReports(3));
  session.send(sc::kInterrogate);
  ASSERT_TRUE(session.waitForReports(4));
  session.send(sc::kContinue);
  ASSERT_TRUE(session.waitForReports(5));
  while (!loop.started) std::this_thread::yield();
  // Control 200 is not handled: it is expected to log an error and post no report, as the report
  // list below shows.
  session.send(200);
  session.send(sc::kStop);
  t.join();

  EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_TRUE(loop.returned) << "the stop waits for the run loop's shutdown";
  // Interrogate repeats the current status. Stop is answered by StopPending with check point 1 and
  // a 2000 ms wait hint, and no Stopped report follows.
  EXPECT_EQ(session.reports(), (std::vector<ServiceStatus>{
                                   st(ServiceState::StartPending, 0),
                                   st(ServiceState::Running, kAll),
                                   st(ServiceState::Paused, kAll),
                                   st(ServiceState::Paused, kAll),  // interrogate: the current status again
                                   st(ServiceState::Running, kAll),
                                   st(ServiceState::StopPending, 0, 1, 2000),
                               }));
  EXPECT_EQ(pauses, (std::vector<bool>{true, false})) << "paused collects nothing until it continues";
  EXPECT_EQ(log->entries(), (std::vector<EventEntry>{
                               {"info", "Agent started in Windows Service"},
                               {"error", "Unexpected control request #200"},
                               {"info", "Stopping service"},
                               {"info", "Agent stopped in Windows Service"},
                           }));
}

TEST(WindowsServiceExecute, StopPendingAtOnceThenWaitsForTheRunLoopWithinTheLimit) {
  for (std::uint32_t control : {sc::kStop, sc::kShutdown}) {
    SCOPED_TRACE(control);
    // Each control is held to its own limit, kStopWait for stop and kShutdownWait for shutdown,
    // and the clock is advanced by exactly that limit below.
    const Duration limit = control == sc::kStop ? kStopWait : kShutdownWait;
    FakeClock clock;
    auto log = std::make_shared<testing::FakeServiceEventLog>();
    FakeServiceSession session;
    RunLoopProbe loop;
    // The held shutdown means the handler can only end through its time limit, not through the
    // loop returning.
    loop.holdShutdown = true;
    windowsService svc(clock, log, loop.fn());
    std::atomic<bool> done{false};
    std::thread t([&] {
      (void)svc.Execute({}, session);
      done = true;
    });
    ASSERT_TRUE(session.waitForReports(2));
    session.send(control);
    ASSERT_TRUE(session.waitForReports(3));
    EXPECT_EQ(session.reports().back().state, ServiceState::StopPending);
    // One sleeper on the fake clock means the handler is waiting between check points; advancing
    // before that could go unnoticed.
    ASSERT_TRUE(clock.waitForSleepers(1));
    while (!loop.sawCancel) std::this_thread::yield();  // the stop cancelled the run loop
    // Two check points while the run loop is still shutting down, then the limit.
    clock.advance(kStopCheckPointEvery);
    ASSERT_TRUE(session.waitForReports(4));
    // The first StopPending carried check point 1, and one kStopCheckPointEvery later the repeated
    // report carries 2.
    EXPECT_EQ(session.reports().back().checkPoint, 2u);
    EXPECT_FALSE(done);
    // Advancing by the whole limit ends the handler's wait, even though the loop is still held
    // inside its shutdown.
    clock.advance(limit);
    t.join();
    EXPECT_FALSE(loop.returned) << "the handler returned at the limit without the run loop";
    // Releases the held loop and waits for it, so the loop is done before the probe is destroyed
    // at the end of this iteration.
    loop.released.cancel();
    while (!loop.returned) std::this_thread::yield();
  }
}

TEST(WindowsServiceExecute, RunLoopEndingOnItsOwnEndsTheHandlerWithoutFurtherReport) {
  FakeClock clock;
  auto log = std::make_shared<testing::FakeServiceEventLog>();
  FakeServiceSession session;
  // The run loop returns at once. Execute is expected to end with only StartPending and Running
  // reported and no StopPending.
  windowsService svc(clock, log, [](const Context&) {});
  EXPECT_EQ(svc.Execute({}, session), (std::pair<bool, std::uint32_t>{false, 0}));
  ASSERT_EQ(session.reports().size(), 2u);
  EXPECT_EQ(session.reports().back().state, ServiceState::Running);
  EXPECT_EQ(log->entries().back(), (EventEntry{"info", "Agent stopped in Windows Service"}));
}

TEST(RunAsWindowsService, EntriesAroundTheDispatcherAndItsFailures) {
  FakeClock clock;
  // A console factory that yields no session, for cases where the console must not be used.
  auto noConsole = []() -> std::unique_ptr<platform::ServiceSession> { return nullptr; };
  {
    SCOPED_TRACE("a service run");
    // The value "true" still leads to a dispatcher run, while the last case shows that "1" selects
    // the console session.
    testing::ScopedEnv env("ZARVO_DEBUG_SERVICE", "true");
    FakeServiceManager scm;
    ASSERT_TRUE(runAsWindowsService(scm, clock, [](const Context&) {}, noConsole));
    EXPECT_TRUE(scm.dispatched);
    EXPECT_EQ(scm.exitCode, 0u);
    const auto e = scm.log.entries();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e.front(), (EventEntry{"info", "Starting ZARVO Brevanter service"}));
    EXPECT_EQ(e.back(), (EventEntry{"info", "Service stopped"}));
  }
  {
    SCOPED_TRACE("dispatcher failure");
    // The variable is cleared for this case, so the dispatcher path is taken.
    testing::ScopedEnv env("ZARVO_DEBUG_SERVICE", std::nullopt);
    FakeServiceManager scm;
    // The dispatcher's error is expected both as the result and in the event log with a "Service
    // failed: " prefix.
    scm.dispatcherError = Error::unavailable("start service dispatcher: not a service");
    auto r = runAsWindowsService(scm, clock, [](const Context&) {}, noConsole);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "start service dispatcher: not a service");
    EXPECT_EQ(scm.log.entries().back(), (EventEntry{"error", "Service failed: start service dispatcher: not a service"}));
  }
  {
    SCOPED_TRACE("no event source: the dispatcher is not started");
    FakeServiceManager scm;
    // Opening the event log fails first, so runAsWindowsService returns before dispatching.
    scm.openEventLogError = Error::unavailable("open event source ZARVOBrevanter: denied");
    auto r = runAsWindowsService(scm, clock, [](const Context&) {}, noConsole);
    ASSERT_FALSE(r);
    EXPECT_FALSE(scm.dispatched);
  }
  {
    SCOPED_TRACE("debug mode runs the handler on the console session");
    testing::ScopedEnv env("ZARVO_DEBUG_SERVICE", "1");
    FakeServiceManager scm;
    bool consoleUsed = false;
    // In debug mode the handler runs on the session this factory returns, and the dispatcher is
    // never started.
    ASSERT_TRUE(runAsWindowsService(scm, clock, [](const Context&) {}, [&]() -> std::unique_ptr<platform::ServiceSession> {
      consoleUsed = true;
      return std::make_unique<FakeServiceSession>();
    }));
    EXPECT_TRUE(consoleUsed);
    EXPECT_FALSE(scm.dispatched);
    EXPECT_EQ(scm.log.entries().back(), (EventEntry{"info", "Service stopped"}));
  }
}

}  // namespace
}  // namespace zarvo::op
