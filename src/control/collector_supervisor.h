// The collector supervisor: one reconcile step, run after every successful configuration sync,
// that starts each collector kind whose gate opened and stops each whose gate closed. A running
// collector is never restarted, so it keeps the configuration it started with.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/run_loop.h"
#include "core/task.h"

namespace zarvo {

// Cancels a collector and waits a bounded time for its tasks.
using StopFn = std::function<void()>;

// What a kind's start operation did.
struct CollectorStart {
  enum class Outcome { NoConfig, Started, Failed } outcome = Outcome::Started;
  StopFn stop;                   // Started: the collector's stop function (may be empty)
  std::optional<Error> error;    // Failed

  static CollectorStart noConfig() { return {Outcome::NoConfig, {}, std::nullopt}; }
  static CollectorStart started(StopFn s) { return {Outcome::Started, std::move(s), std::nullopt}; }
  static CollectorStart failed(Error e) { return {Outcome::Failed, {}, std::move(e)}; }
};

// One collector kind: its gate, its start operation (given a child context of the run's
// context; the Windows kinds derive their configuration first and may answer NoConfig), and its
// log lines.
struct CollectorKind {
  std::string started;       // "✓ ... started (enabled by mission config)"
  std::string stopped;       // "✗ ... stopped (disabled by mission config)"
  std::string startFailure;  // "... could not be started: %s", empty when the start cannot fail
  std::function<bool()> gate;
  std::function<CollectorStart(const Context& child)> start;
  // Its stop function also runs at shutdown, where the other kinds just see their contexts end.
  bool stopAtShutdown = false;
};

// The five kinds in their fixed order: Docker, shell, event log, inventory, vulnerability.
struct CollectorKinds {
  CollectorKind docker;
  CollectorKind shell;
  CollectorKind eventLog;
  CollectorKind inventory;
  CollectorKind vulnerability;
};

// The kinds with their log lines; the caller fills in gates and start operations.
CollectorKinds standardCollectorKinds();

// Thread-safety: any thread. The supervisor lock is held for a whole reconcile step (two steps
// never overlap), each kind's lock for its own section.
class CollectorSupervisor final : public CollectorHook {
 public:
  explicit CollectorSupervisor(CollectorKinds kinds);

  void install(const Context& runCtx) override;
  // Calls the current stop functions of the kinds that stop at shutdown (Docker, then the event
  // log; a no-op for a kind that is stopped). Does not wait for a reconcile step under way, so
  // shutdown is bounded by the stop functions alone.
  void stopForShutdown() override;
  // The reconcile step. Runs on the caller's task and may take long (bounded stops).
  void reconcile();
  // Paused (the service paused by its manager): every running collector is stopped, and
  // reconcile steps start none until the pause ends, when one runs at once. Takes the
  // supervisor lock, so it waits for a reconcile step under way.
  void setPaused(bool paused);

 private:
  struct Slot {
    std::size_t index = 0;
    CollectorKind kind;
    std::mutex mu;
    std::optional<Context> running;  // the child context while running
    StopFn stop;
  };
  void reconcileKind(Slot& slot);
  void setShutdownStop(const Slot& slot, StopFn stop);
  // Cancels and stops a running kind, then forgets it. The caller holds the kind's lock.
  void stopKind(Slot& slot);

  std::mutex supervisorMu_;
  std::optional<Context> runCtx_;
  bool paused_ = false;  // guarded by supervisorMu_
  // Copies of the stop functions that shutdown runs, one per slot, guarded by their own lock,
  // which is held only while they are read or replaced: the supervisor lock can be held for a
  // long reconcile step.
  std::mutex shutdownStopMu_;
  std::vector<StopFn> shutdownStops_;
  std::vector<std::unique_ptr<Slot>> slots_;  // in reconcile order
};

}  // namespace zarvo
