/*
 * Checks the mission configuration path. decodeAgentConfig turns JSON into an AgentConfig, and
 * Missions holds it as a shared const document and answers the collection gates from it.
 * syncAgentConfig fetches, logs a summary, stores the result and calls a reconcile hook, and
 * configSyncLoop repeats the sync on the injected clock. A failed decode leaves the held document
 * unchanged, and overlapping syncs must not let an older fetch overwrite a newer one.
 * getAgentConfig, tested at the end, is the HTTP fetch with its status and decode rules.
 */
#include "control/mission_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// Decodes doc and stores it through core() only. A bad document fails the test but still returns
// an empty Missions, so the caller can go on.
std::unique_ptr<Missions> holding(std::string_view doc) {
  auto m = std::make_unique<Missions>();
  auto c = decodeAgentConfig(doc);
  EXPECT_TRUE(c.has_value()) << doc;
  if (c) m->core().set(std::make_shared<const AgentConfig>(*c));
  return m;
}

// Source names must match exactly to open a gate, so EventLog opens none but still counts as an
// enabled source for collecting. JSON field names such as Missions, CONFIG and Enabled match in
// any case, and one enabling mission is enough.
TEST(MissionGates, AnswerFromTheHeldDocument) {
  struct Case {
    const char* name;
    const char* doc;
    bool eventlog, inventory, vuln, shell, docker, remote, collect;
  } cases[] = {
      {"missions null", R"({"missions":null})", false, false, false, false, false, false, false},
      {"missions absent", R"({"agent_id":"a"})", false, false, false, false, false, false, false},
      {"eventlog on", R"({"missions":[{"config":{"log_sources":{"eventlog":{"enabled":true}}}}]})",
       true, false, false, false, false, false, true},
      {"other letter case opens no gate",
       R"({"missions":[{"config":{"log_sources":{"EventLog":{"enabled":true}}}}]})", false, false, false, false,
       false, false, true},
      {"disabled in A, enabled in B",
       R"({"missions":[{"config":{"log_sources":{"eventlog":{"enabled":false}}}},
                       {"config":{"log_sources":{"eventlog":{"enabled":true}}}}]})",
       true, false, false, false, false, false, true},
      {"docker events alone", R"({"missions":[{"config":{"log_sources":{"Docker Events":{"enabled":true}}}}]})",
       false, false, false, false, true, false, true},
      {"all sources off", R"({"missions":[{"config":{"log_sources":{"inventory":{"enabled":false}}}}]})",
       false, false, false, false, false, false, false},
      {"names matched case-insensitively",
       R"({"Missions":[{"CONFIG":{"Log_Sources":{"inventory":{"Enabled":true},"vulnerability":{"enabled":true},
          "shell_commands":{"enabled":true},"Remote Commands":{"enabled":true}}}}]})",
       false, true, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const auto mp = holding(c.doc);
    const Missions& m = *mp;
    EXPECT_EQ(m.isEventLogEnabled(), c.eventlog);
    EXPECT_EQ(m.isWindowsInventoryEnabled(), c.inventory);
    EXPECT_EQ(m.isWindowsVulnerabilityEnabled(), c.vuln);
    EXPECT_EQ(m.isShellCollectionEnabled(), c.shell);
    EXPECT_EQ(m.isDockerCollectionEnabled(), c.docker);
    EXPECT_EQ(m.isRemoteCommandsEnabled(), c.remote);
    EXPECT_EQ(m.shouldCollectLogs(), c.collect);
  }
}

// Without a document every gate is false and nothing is logged. A document with no enabled source
// logs the warning even with ZARVO_DEBUG unset.
TEST(MissionGates, NoDocumentMeansNoAndTheWarningIsAlwaysLogged) {
  testing::ScopedEnv debug("ZARVO_DEBUG", std::nullopt);
  testing::LogCapture logs;
  Missions none;
  EXPECT_FALSE(none.shouldCollectLogs());
  EXPECT_FALSE(none.isDockerCollectionEnabled());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(holding(R"({"missions":[{"config":{"log_sources":{}}}]})")->shouldCollectLogs());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"WARNING: No enabled log sources in any mission - logs will NOT be collected"}));
}

// Any field of the wrong type rejects the whole document, such as a string for enabled or 1.5 for
// tail_lines. So do a non-object top level, text that is not JSON and empty input.
TEST(MissionConfigDecode, WrongTypesRejectTheWholeDocument) {
  for (const char* bad : {R"({"missions":[{"config":{"log_sources":{"eventlog":{"enabled":"true"}}}}]})",
                          R"({"missions":{}})", R"({"missions":[{"config":{"tail_lines":1.5}}]})",
                          R"({"missions":[{"name":7}]})", R"([1])", R"(not json)", ""}) {
    EXPECT_FALSE(decodeAgentConfig(bad).has_value()) << bad;
  }
  // Unknown keys such as extra and synced_at are ignored, and a source without enabled still
  // decodes.
  auto ok = decodeAgentConfig(R"({"missions":[{"name":"n","extra":{"x":1},"config":{"tail_lines":50,
      "log_sources":{"eventlog":{"paths":["System"],"interval":"30s"}}}}],"synced_at":"t"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Missions[0].Config.TailLines, 50);
  EXPECT_EQ(ok->Missions[0].Config.LogSources->at("eventlog").Paths, std::vector<std::string>{"System"});
  // A JSON null decodes without error.
  EXPECT_TRUE(decodeAgentConfig("null").has_value());
}

TEST(SyncAgentConfig, SummaryLinesAndFailureKeepsThePreviousDocument) {
  Missions m;
  int reconciles = 0;
  // Four missions: two named Ops, one with empty log_sources and one with no config at all.
  std::string body = R"({"missions":[
      {"name":"Ops","config":{"log_sources":{"eventlog":{"enabled":true,"interval":"30s"},"shell_commands":{"enabled":false}}}},
      {"name":"Empty","config":{"log_sources":{}}},
      {"name":"Bare"},
      {"name":"Ops","config":{"log_sources":{"inventory":{"enabled":true}}}}]})";
  ConfigFetcher fetch = [&]() -> Expected<AgentConfig> { return decodeAgentConfig(body); };
  {
    testing::LogCapture logs;
    ASSERT_TRUE(syncAgentConfig(m, fetch, [&] { ++reconciles; }));
    // A missing interval prints as nothing after the equals sign. Only the mission without config
    // warns, and the one with empty log_sources prints no line. The status line names Ops once,
    // though both Ops missions enable a source.
    const std::vector<std::string> want = {
        "loaded 4 missions from backend",
        "  mission: Ops",
        "    - log source: eventlog (enabled=true, interval=30s)",
        "    - log source: shell_commands (enabled=false, interval=)",
        "  mission: Empty",
        "  mission: Bare",
        "    - WARNING: no log_sources in config",
        "  mission: Ops",
        "    - log source: inventory (enabled=true, interval=)",
        "Collection status: Ops",
    };
    EXPECT_EQ(logs.lines(), want);
  }
  EXPECT_EQ(reconciles, 1);
  EXPECT_TRUE(m.isEventLogEnabled());
  // After a sync, the core and collector views hold the very same document object.
  EXPECT_TRUE(m.collector().get() == m.core().get());

  // A decode failure returns false, skips reconcile and keeps the earlier document in force.
  body = R"({"missions":[{"config":{"log_sources":{"eventlog":{"enabled":"yes"}}}}]})";
  EXPECT_FALSE(syncAgentConfig(m, fetch, [&] { ++reconciles; }));
  EXPECT_EQ(reconciles, 1);
  EXPECT_TRUE(m.isEventLogEnabled());

  body = R"({"missions":null})";
  testing::LogCapture logs;
  // An empty function object is accepted as the reconcile hook.
  ASSERT_TRUE(syncAgentConfig(m, fetch, {}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"loaded 0 missions from backend",
                                                    "Collection status: keine Mission aktiv"}));
  EXPECT_FALSE(m.isEventLogEnabled());
}

// The periodic sync and a "config_updated" overlap: the one that began first answers last, with
// the document the backend had before. The later document stays in force.
TEST(SyncAgentConfig, AnOlderDocumentIsNeverAppliedLast) {
  Missions m;
  std::atomic<bool> newerApplied{false};
  std::atomic<bool> olderFetching{false};
  // The older sync starts fetching first and holds its answer until the newer sync has been
  // applied.
  std::thread older([&] {
    ConfigFetcher slow = [&]() -> Expected<AgentConfig> {
      olderFetching = true;
      while (!newerApplied) std::this_thread::yield();
      return decodeAgentConfig(R"({"missions":[{"name":"Old","config":{"log_sources":{"eventlog":{"enabled":true}}}}]})");
    };
    // The older sync still reports success, even though its document must not replace the newer
    // one.
    EXPECT_TRUE(syncAgentConfig(m, slow, {}));
  });
  while (!olderFetching) std::this_thread::yield();
  int reconciles = 0;
  ConfigFetcher fast = [] {
    return decodeAgentConfig(R"({"missions":[{"name":"New","config":{"log_sources":{"inventory":{"enabled":true}}}}]})");
  };
  ASSERT_TRUE(syncAgentConfig(m, fast, [&] { ++reconciles; }));
  newerApplied = true;
  older.join();
  // Both views must still hold the newer document after the older sync finishes.
  for (const auto& doc : {m.core().get(), m.collector().get()}) {
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->Missions.size(), 1u);
    EXPECT_EQ(doc->Missions[0].Name, "New");
  }
  EXPECT_FALSE(m.isEventLogEnabled());
  EXPECT_EQ(reconciles, 1);

  // Syncs one after the other each apply their own.
  ConfigFetcher later = [] { return decodeAgentConfig(R"({"missions":[]})"); };
  ASSERT_TRUE(syncAgentConfig(m, later, {}));
  EXPECT_TRUE(m.core().get()->Missions.empty());
}

TEST(ConfigSyncLoop, FirstSyncAfterTenSecondsThenFixedRate) {
  testing::FakeClock clock;
  testing::LogCapture logs;
  const Context ctx = Context::withCancel(Context::background());
  std::atomic<int> syncs{0};
  std::atomic<bool> slow{false};
  std::thread loop([&] {
    // The fetch callback fails only on the first sync, and slow.exchange makes only one sync slow.
    configSyncLoop(ctx, clock, 0s /* falls back to 300 s */, [&]() -> Expected<void> {
      ++syncs;
      if (slow.exchange(false)) clock.advance(700s);  // a sync that overruns two periods
      if (syncs == 1) return fail(Error::unavailable("config request failed: refused"));
      return {};
    });
  });
  // Each advance follows a wait for the loop's next sleep, so the loop's sleep count paces the
  // test.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(10s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  // The first sync ran at 10 s and failed; its error is logged with the initial prefix, and the
  // loop goes on.
  EXPECT_EQ(syncs.load(), 1);
  clock.advance(299s);
  EXPECT_EQ(syncs.load(), 1);
  slow = true;
  clock.advance(1s);  // sync 2 runs 700 s: one pending tick fires at once (sync 3)
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(syncs.load(), 3);
  ctx.cancel();
  loop.join();
  const auto history = clock.sleepHistory();
  ASSERT_GE(history.size(), 3u);
  // The period counts from the first sync: 10 s, then 300 s. So sync 2 runs at 310 s and ends at
  // 1010 s, and the grid point at 1210 s is 200 s away.
  EXPECT_EQ(history[0], 10s);
  EXPECT_EQ(history[1], 300s);
  // After the overrun at 1000 s past the origin, the grid goes on at 1200 s.
  EXPECT_EQ(history.back(), 200s);
  EXPECT_TRUE(logs.contains("initial config sync error: config request failed: refused"));
}

}  // namespace
}  // namespace zarvo

#include "control/config_fetch.h"
#include "fakes/fake_http.h"

namespace zarvo {
namespace {

// An empty token fails before any request is made, and only 200 with a decodable body succeeds. A
// 204 fails, with the response body after "status 204: ". Trailing slashes on the base URL are
// dropped before /agent/config is appended.
TEST(GetAgentConfig, OnlyExactly200WithADocumentCounts) {
  testing::FakeHttpClient http;
  auto noKey = getAgentConfig(Context::background(), http, "https://b/api/v1", "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "agent token not available");
  EXPECT_TRUE(http.requests().empty());

  http.respond(204, "");
  auto r = getAgentConfig(Context::background(), http, "https://b/api/v1//", "zk-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config request failed with status 204: ");
  const auto req = http.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://b/api/v1/agent/config");

  http.respond(200, R"({"missions":[{"name":"m"}]})");
  r = getAgentConfig(Context::background(), http, "https://b/api/v1", "zk-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Missions.at(0).Name, "m");

  http.respond(200, "<html>");
  r = getAgentConfig(Context::background(), http, "https://b/api/v1", "zk-1");
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the decoder's own message follows it.
  EXPECT_EQ(r.error().text().rfind("failed to decode config: ", 0), 0u);
  http.failWith(Error::unavailable("Get \"https://b/api/v1/agent/config\": connection refused"));
  r = getAgentConfig(Context::background(), http, "https://b/api/v1", "zk-1");
  ASSERT_FALSE(r);
  // Transport errors are wrapped with the "config request failed: " prefix.
  EXPECT_EQ(r.error().text(), "config request failed: Get \"https://b/api/v1/agent/config\": connection refused");
}

}  // namespace
}  // namespace zarvo
