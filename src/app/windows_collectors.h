// The start operations of the three Windows collector kinds (event log, inventory, vulnerability
// scanner): each derives its configuration from the collector side's mission store, reaches the
// OS facilities it needs, and starts its collector. Where this build has none of them, the start
// fails with "not supported on this platform", which the supervisor logs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/collector_supervisor.h"
#include "control/mission_config.h"
#include "core/clock.h"
#include "core/task.h"

namespace zarvo::app {

struct WindowsCollectorDeps {
  Missions* missions = nullptr;
  Clock* clock = nullptr;
  TaskRunner* tasks = nullptr;
  std::function<void(const std::vector<std::string>&)> appendLines;
};

// Replaces the start operations of the event log, inventory and vulnerability kinds.
void plugWindowsCollectors(CollectorKinds& kinds, WindowsCollectorDeps deps);

}  // namespace zarvo::app
