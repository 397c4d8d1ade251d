// The agent's main routine: runAgent builds the process-wide automation objects, makes sure the
// agent is enrolled, starts the named tasks, and then drives the queue until it is told to stop.
//
// The operations it needs from the other subsystems come in through AgentServices, so each
// subsystem plugs in its real implementation in the composition root (app/).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "core/task.h"
#include "platform/signals.h"

namespace zarvo {

// The queue files, as the queue driver uses them.
// Thread-safety: any thread.
class QueueStore {
 public:
  virtual ~QueueStore() = default;
  virtual std::vector<std::string> queuePaths() const = 0;
  virtual std::string dockerQueuePath() const = 0;
  // Renames each non-empty queue file to its work file; the work files of this call, in queue
  // path order.
  virtual Expected<std::vector<std::string>> rotateAllQueues() = 0;
  // Appends the file's bytes to the primary queue.
  virtual Expected<void> appendFileToQueue(const std::string& path) = 0;
  // The core append: each non-blank line in one append-mode write to the primary queue.
  virtual Expected<void> appendLines(const std::vector<std::string>& lines) = 0;
  // Renames a queue file (replacing the target) once the appends already writing to it are
  // done, so none of their lines lands in the renamed file after it was read.
  virtual Expected<void> renameQueueFile(const std::string& from, const std::string& to) = 0;
  // Whether a leftover work file carries a resume offset, so that the flush resumes it where it
  // is instead of it being queued again whole.
  virtual bool resumesInPlace(const std::string& /*workPath*/) const { return false; }
  // Removes a leftover work file (and its resume offset) that was sent in full and kept only
  // for late appends, none of which came; false when it is not one or cannot be removed.
  virtual bool removeIfSentInFull(const std::string& /*workPath*/) { return false; }
};

// The collector supervisor, as the run loop sees it.
// Thread-safety: any thread.
class CollectorHook {
 public:
  virtual ~CollectorHook() = default;
  // Installs the supervisor with the run loop's context; every collector context derives from it.
  virtual void install(const Context& runCtx) = 0;
  // Calls the current stop functions of the collectors that must finish their work at shutdown:
  // the Docker collectors (their child processes) and the event log collector (its last
  // bookmark save). Each is bounded by its collector.
  virtual void stopForShutdown() = 0;
};

// An audit record (remote commands, playbooks) into the primary queue.
using AuditSink = std::function<void(const nlohmann::json& record)>;

struct NamedTask {
  std::string name;
  std::function<void(const Context& ctx, const std::string& agentId)> run;
};

using FlushWorker = std::function<Expected<void>(const Context& ctx, const std::string& workPath,
                                                 const std::string& flushName, std::int64_t batchSize)>;

struct AgentServices {
  Clock* clock = nullptr;
  TaskRunner* tasks = nullptr;
  QueueStore* queues = nullptr;
  CollectorHook* collectors = nullptr;
  SharedValue<std::string>* currentAgentId = nullptr;

  std::function<void()> initStructuredLogging;
  // Builds the process-wide Executor and PlaybookEngine around the audit sink; remote work runs
  // under runCtx, so what still runs when the agent stops is ended with it.
  std::function<void(AuditSink, const Context& runCtx)> buildAutomation;
  std::function<std::string()> loadApiKey;
  std::function<Expected<std::string>(const Context&)> ensureAgentRegistered;
  std::vector<NamedTask> namedTasks;
  FlushWorker flush;
  std::function<bool()> shouldCollectLogs;
  // Whether a mission configuration is held at all (none before the first successful sync).
  std::function<bool()> hasMissionConfig;
  PanicReporter reportPanic;
  std::function<std::unique_ptr<platform::SignalWatch>()> watchSignals;
};

// The audit sink of the run loop: the record as one compact line (standard writer) appended to
// the primary queue. Unserialisable records and append errors are dropped silently.
AuditSink makeAuditSink(QueueStore& queues);

// One pass's outcome, for the loop and for tests.
struct PassResult {
  enum class Kind { Idle, Skipped, Flushed, Failed, Stopped } kind;
  Duration sleep{};  // how long the loop waits before the next pass
};

// The queue driver. Thread-safety: one task.
class QueueDriver {
 public:
  QueueDriver(AgentServices& s, const Context& callerCtx, const Context& runCtx, platform::SignalWatch* signals,
              std::int64_t batchSize, Duration pollInterval);
  // One pass: shutdown check, rotation, flushes. Performs the shutdown itself when told to stop,
  // and then tells the signal watch that it is over.
  PassResult pass();
  // Passes until shutdown; waits between passes on the clock.
  void run();

 private:
  void shutdown(const char* message);
  // Rotates the docker queue; returns the docker work file of this pass, or empty.
  std::string rotateDockerQueue();
  void removeQuietly(const std::string& path);
  // At most one warning a minute about a docker leftover that cannot be queued again.
  void warnStuckLeftover(const std::string& work, const Error& why);

  AgentServices& s_;
  Context callerCtx_;
  Context runCtx_;
  // The wait between passes: ends with the caller's context, and at once on a signal after
  // which the system ends the process within seconds.
  Context waitCtx_;
  platform::SignalWatch* signals_;
  std::int64_t batchSize_;
  Duration pollInterval_;
  Backoff backoff_;
  std::optional<MonoTime> dockerLeftoverWarned_;
};

// Runs the agent until ctx is cancelled or a shutdown signal arrives; returns at once when no
// API key is available.
void runAgent(const Context& ctx, AgentServices& services);

}  // namespace zarvo
