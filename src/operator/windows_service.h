// The agent as a Windows service: install and removal (operator commands), service mode under
// the service manager's dispatcher (or in the console with ZARVO_DEBUG_SERVICE=1), and the
// handler that turns stop and shut-down requests into cancellation of the run loop.
//
// Stop and shut-down are answered with stop pending at once, then wait for the run loop's own
// shutdown (its closing log lines, the Docker stop) before the handler returns, reporting stop
// pending with a moving check point meanwhile, for at most the time the manager grants a
// stopping service; the manager hears "stopped" when the handler has returned. Pause stops the
// collectors until continue; the rest of the agent (sending, the control channel) goes on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/service_control.h"

namespace zarvo::op {

inline constexpr const char* kServiceName = "ZARVOBrevanter";
inline constexpr const char* kServiceDisplayName = "ZARVO Brevanter Security Agent";
inline constexpr const char* kServiceDescription = "ZARVO Trellvox security monitoring agent for Windows";

// How long a stop or shut-down waits for the run loop to finish. A stop may take its time
// while the check point moves; at shut-down the system kills services after about 5 s.
inline constexpr Duration kStopWait = std::chrono::seconds(20);
inline constexpr Duration kShutdownWait = std::chrono::milliseconds(4500);
// Between the stop-pending reports while waiting (their wait hint is twice this).
inline constexpr Duration kStopCheckPointEvery = std::chrono::seconds(1);

// The running executable's absolute path as a command line: quoted when it holds a blank.
std::string quoteExecutablePath(const std::string& path);

// The agent's service configuration, with its description and recovery actions (restart after
// 5 s, 10 s, 30 s; reset after a day).
platform::ServiceConfig agentServiceConfig(const std::string& binaryPath);

// ZARVO_DEBUG_SERVICE is exactly "1".
bool isDebugService();

// getExecutablePath, given by the platform layer (the process's own module path).
using ExecutablePathFn = std::function<Expected<std::string>()>;

Expected<void> installWindowsService(platform::ServiceManager& scm, const ExecutablePathFn& executablePath);
Expected<void> removeWindowsService(platform::ServiceManager& scm);

// The run loop as the service runs it: returns when the context is cancelled or the loop
// ends on its own.
using RunAgentFn = std::function<void(const Context& ctx)>;

// "Agent started in Windows Service", the run loop, "Agent stopped in Windows Service".
void serviceRunAgent(const Context& ctx, platform::ServiceEventLog& log, const RunAgentFn& runAgent);

// Pauses the agent's collectors (true) or lets them run again (false); a paused service
// collects nothing, while what is queued is still sent.
using PauseCollectorsFn = std::function<void(bool paused)>;

// The service handler. Thread-safety: Execute runs on one task; the run loop task shares only
// the context.
class windowsService {
 public:
  // The log and the run function are shared with the run loop's task, which may outlive the
  // handler when a stop gives up waiting.
  windowsService(Clock& clock, std::shared_ptr<platform::ServiceEventLog> log, RunAgentFn runAgent,
                 PauseCollectorsFn pauseCollectors = {})
      : clock_(clock),
        log_(std::move(log)),
        runAgent_(std::make_shared<RunAgentFn>(std::move(runAgent))),
        pauseCollectors_(std::move(pauseCollectors)) {}

  // Runs the service until stop, shut-down or the run loop's own end; always (false, 0).
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, platform::ServiceSession& session);

 private:
  Clock& clock_;
  std::shared_ptr<platform::ServiceEventLog> log_;
  std::shared_ptr<RunAgentFn> runAgent_;
  PauseCollectorsFn pauseCollectors_;
  Context ctx_ = Context::background();
};

// Service mode: opens the event source, runs the handler through the dispatcher (or in the
// console in debug mode, where an interrupt is a stop request), writes the closing entry.
// `consoleSession` builds the debug mode's session.
Expected<void> runAsWindowsService(platform::ServiceManager& scm, Clock& clock, RunAgentFn runAgent,
                                   const std::function<std::unique_ptr<platform::ServiceSession>()>& consoleSession,
                                   PauseCollectorsFn pauseCollectors = {});

// The debug mode's session: reports go nowhere; a shut-down signal (Ctrl+C) becomes a stop
// request, checked every 100 ms on the clock.
std::unique_ptr<platform::ServiceSession> newConsoleServiceSession(Clock& clock);

}  // namespace zarvo::op
