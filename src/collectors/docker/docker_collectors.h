// Start and stop of the Docker collectors: the events task and, with log following on, the
// followers task, both on a context of their own under the one the supervisor gives.
#pragma once

#include <functional>

#include "collectors/docker/docker_cli.h"
#include "core/error.h"

namespace zarvo::collectors::docker {

// Cancels the collectors, then waits until the events task and the followers task have both
// ended, but at most 3 s (on the deps' clock). Safe to call more than once and from any thread.
using DockerStopFn = std::function<void()>;

// With ZARVO_ENABLE_DOCKER_LOGS not exactly "1": a stop function that does nothing, and nothing
// starts. A mode other than "cli" and a "docker" missing from PATH are errors. Otherwise the
// tasks are started (on deps.tasks) and their stop function is returned. Never blocks for long.
Expected<DockerStopFn> StartDockerCollectors(const Context& ctx, const DockerDeps& deps);

}  // namespace zarvo::collectors::docker
