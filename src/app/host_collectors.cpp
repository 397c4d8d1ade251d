/*
 * Builds the start functions the collector supervisor calls for the shell history and Docker
 * collectors, each closing over its dependencies by value. The shell start reads its log paths,
 * then hands the run to a named task; the Docker start becomes a failure when
 * StartDockerCollectors returns an error.
 */
#include "app/host_collectors.h"

#include "collectors/docker/docker_collectors.h"
#include "collectors/shell_history/shell_history.h"

namespace zarvo::app {

CollectorStartFn shellCollectorStart(ShellCollectorDeps deps) {
  return [deps](const Context& child) {
    // Paths are read once per start, so the spawned task keeps this list for its whole run.
    const std::vector<std::string> paths = collectors::getShellLogPaths(*deps.missions);
    deps.tasks->spawn("shellCollector", [deps, child, paths] {
      collectors::startShellCollector(
          child, paths, *deps.missions, *deps.clock,
          [q = deps.queues](const std::vector<std::string>& lines) { return q->appendLines(lines); },
          collectors::historyPositionsPath());
    });
    return CollectorStart::started({});
  };
}

CollectorStartFn dockerCollectorStart(collectors::docker::DockerDeps deps) {
  return [deps](const Context& child) {
    auto stop = collectors::docker::StartDockerCollectors(child, deps);
    if (!stop) return CollectorStart::failed(stop.error());
    return CollectorStart::started(std::move(*stop));
  };
}

}  // namespace zarvo::app
