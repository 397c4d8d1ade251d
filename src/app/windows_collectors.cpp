/*
 * Fills in the start operations of the event log, inventory and vulnerability kinds. Each start
 * reads its configuration from the mission store when called, answers noConfig when there is none,
 * and fails when the registry or event log API it needs cannot be opened. It then starts its
 * collector under the child context and turns the result into a CollectorStart. The lambdas copy
 * the runtime and the Missions pointer, so the store must outlive the kinds.
 */
#include "app/windows_collectors.h"

#include "collectors/eventlog/eventlog_collector.h"
#include "collectors/vulnerability/vulnerability_scanner.h"
#include "collectors/windows_inventory/inventory_collector.h"
#include "platform/eventlog.h"

namespace zarvo::app {
namespace {

// A source that cannot be opened becomes null here instead of failing the start.
template <typename T>
std::shared_ptr<T> shared(Expected<std::unique_ptr<T>> r) {
  return r ? std::shared_ptr<T>(std::move(*r)) : nullptr;
}

CollectorStart fromStart(Expected<collectors::StopFunction> r) {
  if (!r) return CollectorStart::failed(r.error());
  return CollectorStart::started(std::move(*r));
}

}  // namespace

void plugWindowsCollectors(CollectorKinds& kinds, WindowsCollectorDeps deps) {
  // One runtime serves all three kinds, sending their lines through deps.appendLines.
  const collectors::CollectorRuntime rt{deps.clock, deps.tasks, deps.appendLines};
  Missions* missions = deps.missions;

  kinds.eventLog.start = [missions, rt](const Context& child) {
    auto cfg = collectors::GetEventLogConfig(missions->collector());
    if (!cfg) return CollectorStart::noConfig();
    auto api = platform::newEventLogApi();
    if (!api) return CollectorStart::failed(api.error());
    return fromStart(collectors::StartEventLogCollector(child, *cfg, std::shared_ptr<platform::EventLogApi>(std::move(*api)),
                                                        rt, collectors::eventLogBookmarkPath()));
  };

  kinds.inventory.start = [missions, rt](const Context& child) {
    auto cfg = collectors::GetWindowsInventoryConfig(missions->collector());
    if (!cfg) return CollectorStart::noConfig();
    auto registry = platform::newRegistry();
    if (!registry) return CollectorStart::failed(registry.error());
    collectors::WindowsSources src;
    src.registry = std::shared_ptr<platform::Registry>(std::move(*registry));
    src.services = shared(platform::newServiceManagerConnector());
    src.wmi = shared(platform::newWmi());
    return fromStart(collectors::StartWindowsInventoryCollector(child, *cfg, std::move(src), rt));
  };

  kinds.vulnerability.start = [missions, rt](const Context& child) {
    auto cfg = collectors::GetWindowsVulnerabilityConfig(missions->collector());
    if (!cfg) return CollectorStart::noConfig();
    auto registry = platform::newRegistry();
    if (!registry) return CollectorStart::failed(registry.error());
    collectors::WindowsSources src;
    src.registry = std::shared_ptr<platform::Registry>(std::move(*registry));
    src.wmi = shared(platform::newWmi());
    src.ipTables = shared(platform::newIpTables());
    return fromStart(collectors::StartWindowsVulnerabilityScanner(child, *cfg, std::move(src), rt));
  };
}

}  // namespace zarvo::app
