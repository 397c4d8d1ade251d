/*
 * Tests how the event log, inventory and vulnerability settings for Windows are drawn from the
 * missions in a MissionConfigStore. Each getter returns nothing until a document with at least one
 * mission is stored. Otherwise it returns defaults, overlaid by the enabled missions whose log
 * source has the matching key, with later missions overriding earlier ones. Interval texts that do
 * not parse are skipped.
 */
#include "collectors/windows_config.h"

#include <gtest/gtest.h>

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;

// Builds a mission whose only log source sits under source; keys are matched exactly, so
// "EventLog" is not "eventlog".
Mission mission(const std::string& source, LogSourceConfig src) {
  Mission m;
  m.Config.LogSources = std::map<std::string, LogSourceConfig>{{source, std::move(src)}};
  return m;
}

// Stores a fresh AgentConfig holding these missions, as the configuration pushes do.
std::unique_ptr<MissionConfigStore> store(std::vector<Mission> missions) {
  auto s = std::make_unique<MissionConfigStore>();
  auto doc = std::make_shared<AgentConfig>();
  doc->Missions = std::move(missions);
  s->set(doc);
  return s;
}

// A store that was never set and one holding zero missions both yield no config.
TEST(WindowsConfig, NothingBeforeAConfigurationOrWithoutMissions) {
  MissionConfigStore none;
  EXPECT_FALSE(GetEventLogConfig(none));
  EXPECT_FALSE(GetWindowsInventoryConfig(none));
  EXPECT_FALSE(GetWindowsVulnerabilityConfig(none));
  auto empty = store({});
  EXPECT_FALSE(GetEventLogConfig(*empty));
  EXPECT_FALSE(GetWindowsInventoryConfig(*empty));
  EXPECT_FALSE(GetWindowsVulnerabilityConfig(*empty));
}

TEST(WindowsConfig, EventLogLastEnabledMissionWinsAndBadIntervalsAreIgnored) {
  // Positional fields as used here: enabled first, channels second, patterns third, interval text
  // last.
  LogSourceConfig a{true, {"Security"}, {}, {}, {}, false, "30s"};
  LogSourceConfig b{true, {"System", "Setup"}, {}, {}, {}, false, "soon"};
  LogSourceConfig off{false, {"Ignored"}, {}, {}, {}, false, "1s"};
  // Traced: a sets Security and 30s; b, being later, replaces the channels, but "soon" does not
  // parse, so 30s stays; off is disabled and ignored.
  auto s = store({mission("eventlog", a), mission("eventlog", b), mission("eventlog", off)});
  auto c = GetEventLogConfig(*s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Channels, (std::vector<std::string>{"System", "Setup"}));
  EXPECT_EQ(c->PollInterval, 30s);
  EXPECT_EQ(c->Dataset, "winlog");
  // A mission with other sources only still yields the defaults.
  auto d = GetEventLogConfig(*store({mission("EventLog", a)}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Channels, (std::vector<std::string>{"Security", "System", "Application"}));
  EXPECT_EQ(d->PollInterval, 10s);
}

TEST(WindowsConfig, InventoryAndVulnerabilityPatternsChooseTheKinds) {
  struct Case {
    std::vector<std::string> patterns;
    bool inv[4];   // software, services, patches, system
    bool vuln[4];  // software, ports, updates, system
  };
  // Empty patterns turn every kind on. Matching is case-sensitive, so "System" matches nothing.
  // "os", "network" and "packages" select only vulnerability kinds: software, ports and system.
  const Case cases[] = {
      {{}, {true, true, true, true}, {true, true, true, true}},
      {{"services"}, {false, true, false, false}, {false, false, false, false}},
      {{"System"}, {false, false, false, false}, {false, false, false, false}},  // the start turns all on
      {{"system", "ports"}, {false, false, false, true}, {false, true, false, true}},
      {{"software", "updates", "patches"}, {true, false, true, false}, {true, false, true, false}},
      {{"os", "network", "packages"}, {false, false, false, false}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    // Interval "0s" parses, so ScanInterval comes back as zero.
    LogSourceConfig src{true, {}, c.patterns, {}, {}, false, "0s"};
    auto inv = GetWindowsInventoryConfig(*store({mission("inventory", src)}));
    ASSERT_TRUE(inv);
    EXPECT_EQ((std::vector<bool>{inv->CollectSoftware, inv->CollectServices, inv->CollectPatches, inv->CollectSystemInfo}),
              (std::vector<bool>(c.inv, c.inv + 4)));
    EXPECT_EQ(inv->ScanInterval, 0s);  // parsed as given; the start applies the 15 min default
    EXPECT_EQ(inv->Dataset, "host");
    auto vuln = GetWindowsVulnerabilityConfig(*store({mission("vulnerability", src)}));
    ASSERT_TRUE(vuln);
    EXPECT_EQ((std::vector<bool>{vuln->ScanSoftware, vuln->ScanPorts, vuln->ScanUpdates, vuln->ScanSystemInfo}),
              (std::vector<bool>(c.vuln, c.vuln + 4)));
    EXPECT_EQ(vuln->Dataset, "vulnerability");
  }
  // The last enabled mission with a valid interval sets it.
  LogSourceConfig first{true, {}, {}, {}, {}, false, "12h"};
  LogSourceConfig second{true, {}, {}, {}, {}, false, "x"};
  auto v = GetWindowsVulnerabilityConfig(*store({mission("vulnerability", first), mission("vulnerability", second)}));
  EXPECT_EQ(v->ScanInterval, 12h);
  // Only an "other" source exists, so the default of 15 min is kept.
  auto i = GetWindowsInventoryConfig(*store({mission("other", first)}));
  EXPECT_EQ(i->ScanInterval, 15min);
}

}  // namespace
}  // namespace zarvo::collectors
