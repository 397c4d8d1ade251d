// The start operations of the shell history collector and the Docker collectors, as the
// collector supervisor calls them.
#pragma once

#include <functional>

#include "collectors/docker/docker_cli.h"
#include "control/collector_supervisor.h"
#include "control/mission_config.h"
#include "core/clock.h"
#include "core/run_loop.h"
#include "core/task.h"

namespace zarvo::app {

using CollectorStartFn = std::function<CollectorStart(const Context& child)>;

struct ShellCollectorDeps {
  Missions* missions = nullptr;
  Clock* clock = nullptr;
  TaskRunner* tasks = nullptr;
  QueueStore* queues = nullptr;  // the core append
};

// Reads the paths and runs the shell collector as a task of its own until child ends; its start
// cannot fail and it has no stop function (the supervisor cancels child).
CollectorStartFn shellCollectorStart(ShellCollectorDeps deps);

// StartDockerCollectors with child; its error is the start failure.
CollectorStartFn dockerCollectorStart(collectors::docker::DockerDeps deps);

}  // namespace zarvo::app
