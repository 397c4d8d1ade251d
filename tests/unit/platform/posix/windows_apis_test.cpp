// On this build the Windows collectors cannot start: the supervisor logs their start failure.
#include <gtest/gtest.h>

#include "app/windows_collectors.h"
#include "fakes/fake_clock.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

TEST(WindowsCollectorsOnPosix, StartFailsAsNotSupportedAndTheSupervisorLogsIt) {
  Missions missions;
  auto doc = std::make_shared<AgentConfig>();
  Mission m;
  LogSourceConfig on;
  // One enabled config is shared by all three sources, so each of the three gates below returns
  // true.
  on.Enabled = true;
  m.Config.LogSources = std::map<std::string, LogSourceConfig>{{"eventlog", on}, {"inventory", on}, {"vulnerability", on}};
  doc->Missions = {m};
  missions.core().set(doc);
  missions.SetMissionConfig(doc);
  testing::FakeClock clock;
  TaskRunner tasks;
  CollectorKinds kinds = standardCollectorKinds();
  // The gates read the missions' config, so reconcile tries to start all three collectors.
  kinds.eventLog.gate = [&] { return missions.isEventLogEnabled(); };
  kinds.inventory.gate = [&] { return missions.isWindowsInventoryEnabled(); };
  kinds.vulnerability.gate = [&] { return missions.isWindowsVulnerabilityEnabled(); };
  // The last argument is a callback taking a list of strings, which this test ignores.
  app::plugWindowsCollectors(kinds, {&missions, &clock, &tasks, [](const std::vector<std::string>&) {}});
  CollectorSupervisor sup(std::move(kinds));
  sup.install(Context::background());
  // Capture starts after install and before reconcile, so what is compared is what reconcile
  // logged.
  testing::LogCapture logs;
  sup.reconcile();
  // The three lines in this exact order, and the third one names itself a scanner rather than a
  // collector.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "eventlog collector could not be started: not supported on this platform",
                              "inventory collector could not be started: not supported on this platform",
                              "vulnerability scanner could not be started: not supported on this platform"}));
}

}  // namespace
}  // namespace zarvo
