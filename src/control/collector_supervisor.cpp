/*
 * Drives each collector kind through start and stop as its gate opens and closes. install records
 * the run context; reconcile, under the supervisor lock, visits the slots in fixed order and,
 * under each slot's own lock, starts a wanted kind with a child of the run context or stops an
 * unwanted one. A kind that stops at shutdown also keeps a copy of its stop function in a separate
 * table, which stopForShutdown reads without the supervisor lock. Locks are taken in the order
 * supervisor, slot, shutdown table.
 */
#include "control/collector_supervisor.h"

#include <fmt/printf.h>

#include "core/log.h"

namespace zarvo {

// Gates and start operations stay empty here, and an empty gate keeps a kind stopped. The shell
// kind has no failure line, so a failed shell start logs nothing.
CollectorKinds standardCollectorKinds() {
  CollectorKinds k;
  k.docker.started = "\xE2\x9C\x93 Docker collectors started (enabled by mission config)";
  k.docker.stopped = "\xE2\x9C\x97 Docker collectors stopped (disabled by mission config)";
  k.docker.startFailure = "docker collectors could not be started: %s";
  k.docker.stopAtShutdown = true;
  k.shell.started = "\xE2\x9C\x93 Shell activity collector started (enabled by mission config)";
  k.shell.stopped = "\xE2\x9C\x97 Shell activity collector stopped (disabled by mission config)";
  k.eventLog.started = "\xE2\x9C\x93 Event Log collector started (enabled by mission config)";
  k.eventLog.stopped = "\xE2\x9C\x97 Event Log collector stopped (disabled by mission config)";
  k.eventLog.startFailure = "eventlog collector could not be started: %s";
  k.eventLog.stopAtShutdown = true;
  k.inventory.started = "\xE2\x9C\x93 Inventory collector started (enabled by mission config)";
  k.inventory.stopped = "\xE2\x9C\x97 Inventory collector stopped (disabled by mission config)";
  k.inventory.startFailure = "inventory collector could not be started: %s";
  k.vulnerability.started = "\xE2\x9C\x93 Vulnerability scanner started (enabled by mission config)";
  k.vulnerability.stopped = "\xE2\x9C\x97 Vulnerability scanner stopped (disabled by mission config)";
  k.vulnerability.startFailure = "vulnerability scanner could not be started: %s";
  return k;
}

CollectorSupervisor::CollectorSupervisor(CollectorKinds kinds) {
  // Each slot's index is its position, 0 to 4; the table below is sized to match, so every
  // setShutdownStop write stays inside it.
  for (auto* k : {&kinds.docker, &kinds.shell, &kinds.eventLog, &kinds.inventory, &kinds.vulnerability}) {
    auto slot = std::make_unique<Slot>();
    slot->index = slots_.size();
    slot->kind = std::move(*k);
    slots_.push_back(std::move(slot));
  }
  shutdownStops_.resize(slots_.size());
}

void CollectorSupervisor::install(const Context& runCtx) {
  std::lock_guard lock(supervisorMu_);
  runCtx_ = runCtx;
}

void CollectorSupervisor::stopForShutdown() {
  // A start racing this stop gets a child of the run context, which shutdown cancelled first, so
  // what it starts ends by itself; a reconcile stopping the kind meanwhile calls the same stop
  // function, which may run twice.
  std::vector<StopFn> stops;
  {
    std::lock_guard lock(shutdownStopMu_);
    stops = shutdownStops_;
  }
  // The stops run outside the table lock, so a stop that waits on its tasks never blocks a
  // reconcile step replacing an entry. Empty entries belong to stopped kinds or to kinds started
  // without a stop function.
  for (const StopFn& stop : stops) {
    if (stop) stop();
  }
}

void CollectorSupervisor::setShutdownStop(const Slot& slot, StopFn stop) {
  if (!slot.kind.stopAtShutdown) return;
  std::lock_guard lock(shutdownStopMu_);
  shutdownStops_[slot.index] = std::move(stop);
}

void CollectorSupervisor::reconcile() {
  std::lock_guard lock(supervisorMu_);
  // Before install there is no context to derive children from, so the step does nothing.
  if (!runCtx_ || paused_) return;
  for (auto& slot : slots_) reconcileKind(*slot);
}

void CollectorSupervisor::setPaused(bool paused) {
  std::lock_guard lock(supervisorMu_);
  if (paused == paused_) return;
  paused_ = paused;
  if (paused) {
    plainlog::write("service paused: collectors stopped until it continues");
    for (auto& slot : slots_) {
      std::lock_guard kindLock(slot->mu);
      if (slot->running) stopKind(*slot);
    }
    return;
  }
  plainlog::write("service continued: collectors follow the missions again");
  // Resuming before install starts nothing; the first reconcile after install does.
  if (!runCtx_) return;
  for (auto& slot : slots_) reconcileKind(*slot);
}

void CollectorSupervisor::stopKind(Slot& slot) {
  // The context is cancelled before the stop function runs, so the tasks already see their end
  // while stop waits for them. Clearing the shutdown copy keeps stopForShutdown from stopping this
  // kind again.
  slot.running->cancel();
  if (slot.stop) slot.stop();
  slot.running.reset();
  slot.stop = {};
  setShutdownStop(slot, {});
}

void CollectorSupervisor::reconcileKind(Slot& slot) {
  std::lock_guard lock(slot.mu);
  const bool wanted = slot.kind.gate && slot.kind.gate();
  if (wanted && !slot.running) {
    const Context child = Context::withCancel(*runCtx_);
    CollectorStart r = slot.kind.start ? slot.kind.start(child) : CollectorStart::noConfig();
    switch (r.outcome) {
      case CollectorStart::Outcome::NoConfig:
        // With no configuration or a failed start, the child is cancelled and the slot stays
        // empty, so the next reconcile tries again.
        child.cancel();
        return;
      case CollectorStart::Outcome::Failed:
        if (!slot.kind.startFailure.empty()) {
          // A Failed result with no error fills the %s with an empty text.
          plainlog::write(fmt::sprintf(slot.kind.startFailure, r.error ? r.error->text() : std::string()));
        }
        child.cancel();
        return;
      case CollectorStart::Outcome::Started:
        slot.running = child;
        slot.stop = std::move(r.stop);
        setShutdownStop(slot, slot.stop);
        plainlog::write(slot.kind.started);
        return;
    }
  }
  if (!wanted && slot.running) {
    plainlog::write(slot.kind.stopped);
    stopKind(slot);
  }
}

}  // namespace zarvo
