#include "core/run_loop.h"

#include <system_error>

#include <fmt/format.h>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/product.h"
#include "core/settings.h"
#include "platform/files.h"

namespace zarvo {

namespace {

constexpr Duration kBackoffInitial = std::chrono::seconds(2);
constexpr Duration kBackoffMax = std::chrono::seconds(60);

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace

AuditSink makeAuditSink(QueueStore& queues) {
  return [&queues](const nlohmann::json& record) {
    auto line = toJson(record);
    if (!line) return;
    (void)queues.appendLines({*line});
  };
}

QueueDriver::QueueDriver(AgentServices& s, const Context& callerCtx, const Context& runCtx,
                         platform::SignalWatch* signals, std::int64_t batchSize, Duration pollInterval)
    : s_(s),
      callerCtx_(callerCtx),
      runCtx_(runCtx),
      waitCtx_(Context::withCancel(callerCtx)),
      signals_(signals),
      batchSize_(batchSize),
      // A zero or negative interval would make the idle passes spin.
      pollInterval_(pollInterval > Duration::zero() ? pollInterval : kMinPollInterval),
      backoff_(kBackoffInitial, kBackoffMax) {
  // A signal normally waits for the current wait to end; not one that the system follows with
  // the end of the process (console close, log-off, shut-down).
  if (signals_) signals_->setUrgentWake([wait = waitCtx_] { wait.cancel(); });
}

void QueueDriver::shutdown(const char* message) {
  runCtx_.cancel();
  if (s_.collectors) s_.collectors->stopForShutdown();
  plainlog::write(message);
  if (signals_) signals_->markStopped();
}

void QueueDriver::removeQuietly(const std::string& path) { (void)platform::removeFile(path); }

void QueueDriver::warnStuckLeftover(const std::string& work, const Error& why) {
  // The docker queue keeps growing meanwhile: say so, but not on every pass.
  const MonoTime now = s_.clock->monotonicNow();
  if (dockerLeftoverWarned_ && now - *dockerLeftoverWarned_ < std::chrono::minutes(1)) return;
  dockerLeftoverWarned_ = now;
  plainlog::logf("WARNING: cannot queue leftover work file %s again: %s", work, why.text());
}

std::string QueueDriver::rotateDockerQueue() {
  const std::string docker = s_.queues->dockerQueuePath();
  const std::string work = docker + ".work";
  // The leftover first: beside an empty docker queue it would otherwise wait for new events.
  auto leftover = platform::fileSize(work);
  if (!leftover) {  // cannot tell whether a leftover is there: leave both alone
    warnStuckLeftover(work, leftover.error());
    return {};
  }
  if (*leftover && s_.queues->removeIfSentInFull(work)) {
    // It was kept by its flush for late appends only, and none came.
  } else if (*leftover) {
    // Resumed where it is, from its offset; the docker queue waits for the next pass.
    if (s_.queues->resumesInPlace(work)) return work;
    if (auto r = s_.queues->appendFileToQueue(work); !r) {
      // The leftover's events are not in the primary queue yet; a rename would overwrite them.
      warnStuckLeftover(work, r.error());
      return {};
    }
    removeQuietly(work);
  }
  auto size = platform::fileSize(docker);
  if (!size || !*size || **size == 0) return {};
  if (auto r = s_.queues->renameQueueFile(docker, work); !r) {
    plainlog::logf("docker queue rotate error: %s", r.error().text());
    return work;
  }
  (void)platform::createIfMissing(docker);
  return work;
}

PassResult QueueDriver::pass() {
  if (callerCtx_.cancelled()) {
    shutdown("zarvo-brevanter stopped by context");
    return {PassResult::Kind::Stopped};
  }
  if (signals_ && signals_->takePending()) {
    shutdown("zarvo-brevanter stopping");
    return {PassResult::Kind::Stopped};
  }

  auto skip = [&] {
    plainlog::debugf("skipping log collection - no enabled missions or log sources");
    backoff_.reset();
    return PassResult{PassResult::Kind::Skipped, pollInterval_};
  };
  // Until a mission configuration arrives nothing is rotated, so queued data (also from before
  // a restart) is neither deleted nor re-ordered.
  if (s_.hasMissionConfig && !s_.hasMissionConfig()) return skip();

  auto rotated = s_.queues->rotateAllQueues();
  if (!rotated) {
    plainlog::logf("rotateAllQueues error: %s", rotated.error().text());
    const Duration d = backoff_.nextDelay();
    backoff_.onFailure();
    return {PassResult::Kind::Failed, d};
  }
  const std::vector<std::string>& work = *rotated;
  const std::string dockerWork = rotateDockerQueue();

  if (work.empty() && dockerWork.empty()) {
    plainlog::debugf("idle: queue empty (%s)", joinComma(s_.queues->queuePaths()));
    backoff_.reset();
    return {PassResult::Kind::Idle, pollInterval_};
  }

  if (s_.shouldCollectLogs && !s_.shouldCollectLogs()) {
    // A configuration is held and enables no log source: the rotated events are dropped.
    for (const auto& w : work) removeQuietly(w);
    if (!dockerWork.empty()) removeQuietly(dockerWork);
    return skip();
  }

  auto fail = [&] {
    const Duration d = backoff_.nextDelay();
    backoff_.onFailure();
    return PassResult{PassResult::Kind::Failed, d};
  };
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string name = i == 0 ? std::string("main") : fmt::format("queue-{}", i + 1);
    if (!s_.flush(runCtx_, work[i], name, batchSize_)) return fail();
  }
  if (!dockerWork.empty()) {
    if (!s_.flush(runCtx_, dockerWork, "docker", batchSize_)) return fail();
  }
  backoff_.reset();
  return {PassResult::Kind::Flushed, Duration::zero()};
}

void QueueDriver::run() {
  for (;;) {
    const PassResult r = pass();
    if (r.kind == PassResult::Kind::Stopped) return;
    // The wait ends early when the caller's context ends, so a service stop is prompt; a signal
    // takes effect when the wait is over.
    if (r.sleep > Duration::zero()) s_.clock->sleepFor(waitCtx_, r.sleep);
  }
}

void runAgent(const Context& ctx, AgentServices& s) {
  if (s.initStructuredLogging) s.initStructuredLogging();
  const Context runCtx = Context::withCancel(ctx);
  if (s.collectors) s.collectors->install(runCtx);
  if (s.buildAutomation) s.buildAutomation(makeAuditSink(*s.queues), runCtx);

  const std::int64_t batchSize = readBatchSize();
  const Duration pollInterval = readPollInterval();

  const std::string apiKey = s.loadApiKey ? s.loadApiKey() : std::string();
  if (apiKey.empty()) {
    plainlog::logf("ERROR: No agent API key available - see %s for setup instructions",
                   product::kEnrollmentDocumentationUrl);
    runCtx.cancel();
    return;
  }

  auto registered = s.ensureAgentRegistered ? s.ensureAgentRegistered(runCtx)
                                            : Expected<std::string>(fail(Error::unsupported("no enrollment")));
  if (!registered) {
    plainlog::logf("agent register error: %s", registered.error().text());
  } else {
    const std::string agentId = *registered;
    plainlog::logf("agent registered with id=%s", agentId);
    if (s.currentAgentId) s.currentAgentId->set(agentId);
    plainlog::logf("INFO: Starting agent tasks for agent %s", agentId);
    int started = 0;
    for (const auto& task : s.namedTasks) {
      if (!task.run) continue;
      auto run = task.run;
      try {
        safeGo(*s.tasks, task.name, [run, runCtx, agentId] { run(runCtx, agentId); }, s.reportPanic);
        ++started;
      } catch (const std::system_error& e) {
        // No thread to be had: the agent goes on without this task.
        plainlog::logf("ERROR: could not start %s: %s", task.name, e.what());
      }
    }
    plainlog::logf("INFO: All agent tasks started (%d)", started);
  }

  std::unique_ptr<platform::SignalWatch> signals = s.watchSignals ? s.watchSignals() : nullptr;
  QueueDriver driver(s, ctx, runCtx, signals.get(), batchSize, pollInterval);
  driver.run();
}

}  // namespace zarvo
