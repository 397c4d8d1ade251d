/*
 * Installs, removes and runs the agent as a Windows service through the ServiceManager interface.
 * runAsWindowsService opens the event log, then hands a windowsService to the dispatcher, or to a
 * console session in debug mode. Execute starts the run loop on a task, reports running, and
 * serves control requests until a stop, a shut-down or the loop's own end. A stop cancels the
 * shared context, then waits a bounded time on a second context that the task cancels when it
 * finishes.
 */
#include "operator/windows_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env.h"
#include "core/task.h"
#include "platform/command_line.h"
#include "platform/signals.h"

namespace zarvo::op {

namespace sc = platform::service_control;
using platform::ServiceState;
using platform::ServiceStatus;

namespace {

// Pause and continue are advertised as well, so Execute must answer kPause and kContinue.
constexpr std::uint32_t kAcceptAll = sc::kAcceptStop | sc::kAcceptPauseContinue | sc::kAcceptShutdown;

ServiceStatus statusOf(ServiceState state, std::uint32_t accepted) {
  ServiceStatus s;
  s.state = state;
  s.acceptedControls = accepted;
  return s;
}

}  // namespace

std::string quoteExecutablePath(const std::string& path) { return platform::quoteWindowsArgument(path); }

platform::ServiceConfig agentServiceConfig(const std::string& binaryPath) {
  using std::chrono::seconds;
  platform::ServiceConfig c;
  c.name = kServiceName;
  c.displayName = kServiceDisplayName;
  c.description = kServiceDescription;
  c.binaryPath = binaryPath;
  c.restartDelays = {seconds(5), seconds(10), seconds(30)};
  c.failureResetPeriod = std::chrono::hours(24);
  return c;
}

bool isDebugService() { return switchEnv("ZARVO_DEBUG_SERVICE", false); }

Expected<void> installWindowsService(platform::ServiceManager& scm, const ExecutablePathFn& executablePath) {
  auto path = executablePath();
  // The checks run before any change, so an existing service fails the install without touching
  // it.
  if (!path) return fail(path.error());
  auto exists = scm.isInstalled(kServiceName);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(Error::alreadyExists(fmt::format("service {} already exists", kServiceName)));
  if (auto r = scm.create(agentServiceConfig(quoteExecutablePath(*path))); !r) return r;
  if (auto r = scm.addEventSource(kServiceName); !r) {
    // A half-done install is undone, so a second attempt starts from a clean slate.
    (void)scm.remove(kServiceName);
    return fail(Error(r.error().code(), fmt::format("SetupEventLogSource() failed: {}", r.error().text())));
  }
  return {};
}

Expected<void> removeWindowsService(platform::ServiceManager& scm) {
  // A missing service becomes a not-found error with a readable message; other errors pass through
  // unchanged. The event source is removed only after the service itself is gone.
  if (auto r = scm.remove(kServiceName); !r) {
    if (r.error().isNotFound()) return fail(Error::notFound(fmt::format("service {} is not installed", kServiceName)));
    return r;
  }
  if (auto r = scm.removeEventSource(kServiceName); !r) {
    return fail(Error(r.error().code(), fmt::format("RemoveEventLogSource() failed: {}", r.error().text())));
  }
  return {};
}

void serviceRunAgent(const Context& ctx, platform::ServiceEventLog& log, const RunAgentFn& runAgent) {
  log.info("Agent started in Windows Service");
  runAgent(ctx);
  log.info("Agent stopped in Windows Service");
}

std::pair<bool, std::uint32_t> windowsService::Execute(const std::vector<std::string>&,
                                                       platform::ServiceSession& session) {
  session.report(statusOf(ServiceState::StartPending, 0));
  ctx_ = Context::withCancel(Context::background());
  const Context ctx = ctx_;
  // Cancelled once serviceRunAgent has returned, so a stop can wait for the shutdown lines.
  const Context finished = Context::withCancel(Context::background());
  // Owned here and let go (not joined) when the run loop outlives the stop wait: the process
  // ends after the handler returns, and nothing may wait for the run loop then.
  auto tasks = std::make_unique<TaskRunner>();
  // The task captures shared copies of the log and the run function rather than this, so they stay
  // valid if the handler returns first.
  tasks->spawn("serviceRunAgent", [log = log_, run = runAgent_, ctx, finished] {
    serviceRunAgent(ctx, *log, *run);
    // Cancelling ctx when the agent ends on its own lets nextRequest stop and Execute return.
    ctx.cancel();
    finished.cancel();
  });
  session.report(statusOf(ServiceState::Running, kAcceptAll));

  for (;;) {
    auto req = session.nextRequest(ctx);
    // No further request, for example once ctx is cancelled, so the task is joined and the service
    // ends.
    if (!req) {
      tasks->joinAll();
      return {false, 0};
    }
    switch (req->control) {
      case sc::kStop:
      case sc::kShutdown: {
        log_->info("Stopping service");
        ctx.cancel();
        // A shut-down gets 4.5 s, under the system's roughly 5 s kill; a stop gets 20 s.
        const Duration limit = req->control == sc::kShutdown ? kShutdownWait : kStopWait;
        ServiceStatus stopping = statusOf(ServiceState::StopPending, 0);
        stopping.checkPoint = 1;
        stopping.waitHintMs = sc::kStopPendingWaitHintMs;
        session.report(stopping);
        // Worked example for a stop at t=0: each pass sleeps at most 1 s and reports check points
        // 2, 3 and onward, until 20 s. If finished is cancelled at 3.4 s, the sleep returns
        // Cancelled and the wait ends with done true.
        const MonoTime deadline = clock_.monotonicNow() + limit;
        // Checked first, so a run loop that has already finished skips the wait entirely.
        bool done = finished.cancelled();
        while (!done) {
          const MonoTime now = clock_.monotonicNow();
          if (now >= deadline) break;
          done = clock_.sleepUntil(finished, std::min(deadline, now + kStopCheckPointEvery)) ==
                 SleepResult::Cancelled;
          // The check point moves only while time is left before the deadline.
          if (!done && clock_.monotonicNow() < deadline) {
            ++stopping.checkPoint;
            session.report(stopping);
          }
        }
        if (done) {
          tasks->joinAll();
        } else {
          (void)tasks.release();
        }
        return {false, 0};
      }
      case sc::kPause:
        session.report(statusOf(ServiceState::Paused, kAcceptAll));
        // The paused state is reported first; with no callback, only the reported state changes.
        if (pauseCollectors_) pauseCollectors_(true);
        break;
      case sc::kContinue:
        session.report(statusOf(ServiceState::Running, kAcceptAll));
        if (pauseCollectors_) pauseCollectors_(false);
        break;
      case sc::kInterrogate:
        // Echoes the status that the session supplied with the request.
        session.report(req->currentStatus);
        break;
      default:
        log_->error(fmt::format("Unexpected control request #{}", req->control));
        break;
    }
  }
}

Expected<void> runAsWindowsService(platform::ServiceManager& scm, Clock& clock, RunAgentFn runAgent,
                                   const std::function<std::unique_ptr<platform::ServiceSession>()>& consoleSession,
                                   PauseCollectorsFn pauseCollectors) {
  auto log = scm.openEventLog(kServiceName);
  if (!log) return fail(log.error());
  // Shared, because the run loop's task may keep using the log after the handler returns.
  std::shared_ptr<platform::ServiceEventLog> elog = std::move(*log);
  elog->info("Starting ZARVO Brevanter service");
  windowsService service(clock, elog, std::move(runAgent), std::move(pauseCollectors));
  // Only the dispatcher path assigns ran; in debug mode Execute's result is discarded.
  Expected<void> ran;
  if (isDebugService()) {
    auto session = consoleSession();
    (void)service.Execute({}, *session);
  } else {
    // The dispatcher receives only the second element, which Execute always sets to 0.
    ran = scm.runDispatcher(kServiceName, [&service](platform::ServiceSession& s, const std::vector<std::string>& args) {
      return service.Execute(args, s).second;
    });
  }
  if (!ran) {
    elog->error(fmt::format("Service failed: {}", ran.error().text()));
    return ran;
  }
  elog->info("Service stopped");
  return {};
}

namespace {

// Thread-safety: any thread; reports are dropped.
class ConsoleServiceSession final : public platform::ServiceSession {
 public:
  // Watching starts at construction. signals_ may be null, and then only cancellation ends
  // nextRequest.
  explicit ConsoleServiceSession(Clock& clock) : clock_(clock), signals_(platform::watchShutdownSignals()) {}
  void report(const ServiceStatus& status) override { last_ = status; }
  std::optional<platform::ServiceChangeRequest> nextRequest(const Context& ctx) override {
    for (;;) {
      if (ctx.cancelled()) return std::nullopt;
      // A pending signal becomes a stop request carrying the last reported status.
      if (signals_ && signals_->takePending()) return platform::ServiceChangeRequest{sc::kStop, last_};
      // Polls every 100 ms until a signal arrives or ctx is cancelled.
      clock_.sleepFor(ctx, std::chrono::milliseconds(100));
    }
  }

 private:
  Clock& clock_;
  std::unique_ptr<platform::SignalWatch> signals_;
  ServiceStatus last_;
};

}  // namespace

std::unique_ptr<platform::ServiceSession> newConsoleServiceSession(Clock& clock) {
  return std::make_unique<ConsoleServiceSession>(clock);
}

}  // namespace zarvo::op
