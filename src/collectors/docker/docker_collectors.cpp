#include "collectors/docker/docker_collectors.h"

#include <atomic>
#include <memory>

#include <fmt/printf.h>

#include "collectors/docker/docker_events.h"
#include "collectors/docker/log_followers.h"
#include "core/env.h"

namespace zarvo::collectors::docker {

namespace {

constexpr Duration kStopWait = std::chrono::seconds(3);

// The collectors' tasks still running; `idle` is cancelled when the last one ends, so a stop
// waits for it as a sleep on the clock, bounded by its own deadline.
struct TaskCount {
  explicit TaskCount(int n) : left(n) {}
  void done() {
    if (left.fetch_sub(1) == 1) idle.cancel();
  }
  std::atomic<int> left;
  Context idle = Context::withCancel(Context::background());
};

}  // namespace

Expected<DockerStopFn> StartDockerCollectors(const Context& ctx, const DockerDeps& deps) {
  if (!switchEnv("ZARVO_ENABLE_DOCKER_LOGS", false)) return DockerStopFn([] {});
  const std::string mode = wordEnv("ZARVO_DOCKER_MODE", "cli");
  if (mode != "cli") {
    return fail(Error::unsupported(fmt::sprintf("unsupported ZARVO_DOCKER_MODE=%s (only 'cli' supported on macOS)", mode)));
  }
  if (auto found = platform::lookPath(deps.program); !found) {
    // Found only in a folder other accounts can write: say so, rather than that it is missing.
    if (found.error().isPermissionDenied()) return fail(found.error());
    return fail(Error::notFound("docker CLI not found in PATH; install Docker Desktop or set ZARVO_ENABLE_DOCKER_LOGS=0"));
  }
  const bool follow = switchEnv("ZARVO_DOCKER_FOLLOW_LOGS", true);
  const Context collectors = Context::withCancel(ctx);
  auto handover = follow ? std::make_shared<HandoverQueue>() : nullptr;
  dockerAgentLog(deps, "info", "docker collectors enabled", {{"mode", mode}, {"follow_logs", follow}});

  auto running = std::make_shared<TaskCount>(follow ? 2 : 1);
  deps.tasks->spawn("dockerEvents", [collectors, deps, handover, running] {
    runDockerEvents(collectors, deps, handover.get());
    running->done();
  });
  if (follow) {
    deps.tasks->spawn("dockerLogFollowers", [collectors, deps, handover, running] {
      runDockerLogFollowers(collectors, deps, *handover);
      running->done();
    });
  }
  Clock* clock = deps.clock;
  return DockerStopFn([collectors, running, clock] {
    collectors.cancel();
    (void)clock->sleepFor(running->idle, kStopWait);
  });
}

}  // namespace zarvo::collectors::docker
