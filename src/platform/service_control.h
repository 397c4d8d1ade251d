// The operating system's service manager (the Windows service control manager), in the terms
// the agent's service glue needs: install and remove a service with its event source, write
// event entries, run the dispatcher with our handler, and restart the installed service.
//
// The handler logic (operator/windows_service) talks to a ServiceSession: it reports states and
// reads control requests. The real session sits on the SCM's handler callback; tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace zarvo::platform {

// Service states and control codes, with the values the service manager uses.
enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4, Paused = 7 };

namespace service_control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
// Accepted-controls bits: stop (1), pause and continue (2), shutdown (4).
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptPauseContinue = 2;
inline constexpr std::uint32_t kAcceptShutdown = 4;
// The wait hint of a stop-pending report: the handler reports a new check point every second
// until the run loop has finished.
inline constexpr std::uint32_t kStopPendingWaitHintMs = 2000;
}  // namespace service_control

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t acceptedControls = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
  std::uint32_t exitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One control request from the service manager, with the status last reported (which an
// interrogate request reports again).
struct ServiceChangeRequest {
  std::uint32_t control = 0;
  ServiceStatus currentStatus;
};

// The running service as its handler sees it.
// Thread-safety: any thread.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Tells the service manager the service's state. Never blocks for long.
  virtual void report(const ServiceStatus& status) = 0;
  // The next control request; blocks until one arrives or ctx ends (then empty). A stop or
  // shut-down request has already been answered with stop pending (check point 1, wait hint
  // kStopPendingWaitHintMs) by the time it is read: the manager asks for the state the moment
  // the request is handed over.
  virtual std::optional<ServiceChangeRequest> nextRequest(const Context& ctx) = 0;
};

// The service's entries in the system's event log, all with event identifier 1.
// Thread-safety: any thread; each call writes one whole entry.
class ServiceEventLog {
 public:
  virtual ~ServiceEventLog() = default;
  virtual void info(const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
};

// What install creates: an own-process service, automatic start, normal error control, the
// local system account, no dependencies.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  // The command line the manager starts (a quoted path when it holds spaces).
  std::string binaryPath;
  // Restart delays after the first, second and later failures, and when the failure count
  // resets. Empty: no recovery actions.
  std::vector<Duration> restartDelays;
  Duration failureResetPeriod{};
};

// The service's handler: called on the dispatcher's service thread with the session and the
// service's start arguments; returns the exit code reported with the final stopped state.
using ServiceMain = std::function<std::uint32_t(ServiceSession& session, const std::vector<std::string>& args)>;

// Thread-safety: any thread; each call connects to the manager itself.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether a service of that name exists. Errors: connecting to the manager (not an
  // administrator, say), or opening it for another reason than absence.
  virtual Expected<bool> isInstalled(const std::string& name) = 0;
  // Creates the service with its description and recovery actions; it is not started.
  // AlreadyExists when a service of that name exists.
  virtual Expected<void> create(const ServiceConfig& config) = 0;
  // Marks the service for deletion (the manager removes it once it has stopped; a running
  // service is not stopped). NotFound when the service cannot be opened.
  virtual Expected<void> remove(const std::string& name) = 0;
  // Registers the event source for writing entries of the error, warning and information types.
  // AlreadyExists ("registry key already exists") when its registration is there already.
  virtual Expected<void> addEventSource(const std::string& name) = 0;
  virtual Expected<void> removeEventSource(const std::string& name) = 0;
  virtual Expected<std::unique_ptr<ServiceEventLog>> openEventLog(const std::string& name) = 0;
  // Connects this process to the manager as the service `name` and runs `main` on the service
  // thread; returns after the service reported its final stop. Fails at once (after a wait of
  // its own under Wine) when the manager did not start this process.
  virtual Expected<void> runDispatcher(const std::string& name, ServiceMain main) = 0;
};

// The system's service manager.
std::unique_ptr<ServiceManager> newSystemServiceManager();

// Whether the service manager started this process. Never blocks for long.
Expected<bool> startedByServiceManager();

// The running executable's absolute path (GetModuleFileNameW; /proc/self/exe on Linux).
Expected<std::string> currentExecutablePath();

// Restarts the installed service `name` from within its own process (auto-update in service
// mode): a helper outside the service stops it, waits for the stop and starts it again, so the
// restart survives this process's end. Returns once the helper has been started.
Expected<void> restartService(const std::string& name);

}  // namespace zarvo::platform
