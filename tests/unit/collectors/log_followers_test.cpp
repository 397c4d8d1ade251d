#include "collectors/docker/log_followers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "collectors/docker/docker_collectors.h"
#include "core/time_text.h"
#include "pipeline/queue_files.h"
#include "unit/collectors/docker_test_support.h"

namespace zarvo::collectors::docker {
namespace {

using namespace std::chrono_literals;
using platform::OutputStream;

TEST(ParseDockerLogLine, LeadingTimeOrTheReadingTime) {
  const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* line;
    const char* time;  // second form
    const char* message;
    bool timed;        // splitTimestampedLine finds the time
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.123456789Z hello", "2026-01-02T03:04:05Z", "hello", true},
      {"2026-01-02T03:04:05.000000000Z   spaced out  ", "2026-01-02T03:04:05Z", "spaced out", true},
      {"2026-01-02T03:04:05Z ", "2026-01-02T03:04:05Z", "", true},
      {"two words", "2023-11-14T22:13:20Z", "two words", false},
      {" 2026-01-02T03:04:05Z leading blank", "2023-11-14T22:13:20Z", "2026-01-02T03:04:05Z leading blank", false},
      {"", "2023-11-14T22:13:20Z", "", false},
      {"Error: No such container: abc", "2023-11-14T22:13:20Z", "Error: No such container: abc", false},
      // A time no time point can hold is no time: the reading time and the whole line.
      {"2526-01-02T03:04:04.123456789Z GET /", "2023-11-14T22:13:20Z", "2526-01-02T03:04:04.123456789Z GET /", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [t, message] = parseDockerLogLine(c.line, now);
    EXPECT_EQ(formatRfc3339(t), c.time);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(splitTimestampedLine(c.line).has_value(), c.timed);
  }
}

WallTime at(const char* text) { return *parseRfc3339(text); }

// A read resumes at the older stream's mark and drops, per stream, what was sent before: lines
// older than the mark, and as many at the mark's exact time as were sent.
TEST(LogPosition, ResumeDropsWhatEachStreamSentBefore) {
  LogPosition p;
  p.from = at("2026-01-02T03:04:00Z");
  {
    LineGate gate(p);
    EXPECT_FALSE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:03:59Z")));  // before the start
    EXPECT_TRUE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:01Z")));
    EXPECT_TRUE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:02Z")));
    EXPECT_TRUE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:02Z")));  // same time, a new line
    EXPECT_TRUE(gate.admit(p, OutputStream::Stderr, at("2026-01-02T03:04:01.5Z")));
  }
  EXPECT_EQ(p.out, (StreamMark{at("2026-01-02T03:04:02Z"), 2}));
  EXPECT_EQ(p.err, (StreamMark{at("2026-01-02T03:04:01.5Z"), 1}));
  EXPECT_EQ(p.since(), at("2026-01-02T03:04:01.5Z"));  // the stream further behind

  // The next read gives everything from 03:04:01.5 on again, in each stream's order.
  {
    LineGate gate(p);
    EXPECT_FALSE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:02Z")));
    EXPECT_FALSE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:02Z")));
    EXPECT_TRUE(gate.admit(p, OutputStream::Stdout, at("2026-01-02T03:04:02Z")));  // the third at that time
    EXPECT_FALSE(gate.admit(p, OutputStream::Stderr, at("2026-01-02T03:04:01.5Z")));
    EXPECT_TRUE(gate.admit(p, OutputStream::Stderr, at("2026-01-02T03:04:03Z")));
  }
  EXPECT_EQ(p.out.atLast, 3);

  // A read that ran to the log's end leaves no stream behind the newest line.
  p.readToEnd();
  EXPECT_EQ(p.out, (StreamMark{at("2026-01-02T03:04:03Z"), 0}));
  EXPECT_EQ(p.since(), at("2026-01-02T03:04:03Z"));

  // A stream that never sent a line counts from the start; from the log's beginning, no since.
  LogPosition fresh;
  fresh.out = StreamMark{at("2026-01-02T03:04:02Z"), 1};
  EXPECT_EQ(fresh.since(), std::nullopt);
  fresh.readToEnd();
  EXPECT_EQ(fresh.since(), at("2026-01-02T03:04:02Z"));
}

TEST(LogPositions, StateFileRoundTripAndBadEntries) {
  testing::TempDir dir;
  const std::string path = dir.file("data/docker_log_positions.json");
  LogPositions positions(path);
  EXPECT_FALSE(positions.load());  // none yet: a first start
  LogPosition p;
  p.from = at("2026-01-02T03:04:00.000000001Z");
  p.out = StreamMark{at("2026-01-02T03:04:02.123456789Z"), 2};
  positions.put("c1", p);
  positions.put("c2", LogPosition{});
  ASSERT_TRUE(positions.save(at("2026-01-02T03:05:00Z")));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  LogPositions again(path);
  EXPECT_TRUE(again.load());
  EXPECT_EQ(again.get("c1"), p);
  EXPECT_EQ(again.get("c2"), LogPosition{});
  EXPECT_EQ(again.ids().size(), 2u);

  const auto parsed = LogPositions::fromText(
      R"({"containers":{"ok":{"stderr":{"time":"2026-01-02T03:04:02Z","count":1}},)"
      R"("badtime":{"stdout":{"time":"yesterday","count":1}},"badcount":{"stdout":{"time":"2026-01-02T03:04:02Z","count":-1}},)"
      R"("notobject":5,"badfrom":{"from":7}}})");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.at("ok").err, (StreamMark{at("2026-01-02T03:04:02Z"), 1}));
  EXPECT_TRUE(LogPositions::fromText("not json").empty());

  // A save that cannot write keeps the change for the next one.
  testing::writeAll(dir.file("file"), "x");
  LogPositions blocked(dir.file("file") + "/positions.json");
  blocked.put("c1", p);
  EXPECT_FALSE(blocked.save(at("2026-01-02T03:05:00Z")));
  EXPECT_TRUE(blocked.dirty());
}

using LabelTest = FakeDockerTest;

TEST_F(LabelTest, FilterCases) {
  scenario({{"containers",
             {{"web0000000001", {{"name", "web"}, {"labels", {{"tier", "web"}}}}},
              {"db00000000001", {{"name", "db"}, {"labels", {{"tier", "db"}}}}},
              {"bare000000001", {{"name", "bare"}, {"labels", nullptr}}}}}});
  struct Case {
    const char* filter;
    bool web, db, bare;
  };
  const Case cases[] = {
      {"tier=web", true, false, false}, {" tier = web ", true, false, false}, {"tier", true, true, false},
      {"tier=", true, true, false},     {"other", false, false, false},      {"", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(containerHasLabel(Context::background(), deps, "web0000000001", c.filter), c.web);
    EXPECT_EQ(containerHasLabel(Context::background(), deps, "db00000000001", c.filter), c.db);
    EXPECT_EQ(containerHasLabel(Context::background(), deps, "bare000000001", c.filter), c.bare);
  }
  EXPECT_FALSE(containerHasLabel(Context::background(), deps, "missing", "tier"));
  EXPECT_EQ(callsOf("inspect")[0], (std::vector<std::string>{"inspect", "--format", "{{json .Config.Labels}}", "web0000000001"}));
}

// Full container identifiers, as the engine gives them in events and in "ps --no-trunc".
std::string cid(char c) { return std::string(64, c); }

class FollowersTest : public FakeDockerTest {
 protected:
  void SetUp() override {
    FakeDockerTest::SetUp();
    clock.setWall(at("2026-01-02T03:05:00Z"));
  }
  // A container's scenario entry: lines at 03:04:50 (inside the scan backlog) and 03:04:40
  // (outside it), on both streams, a line of the client's own, and a live line.
  static nlohmann::json container(const std::string& name, bool running, const char* followEnd = "hang") {
    return {{"name", name},
            {"running", running},
            {"logs", {"2026-01-02T03:04:40.000000001Z " + name + " old", "2026-01-02T03:04:50.5Z " + name + " out"}},
            {"errlogs", {"2026-01-02T03:04:50.25Z " + name + " err", "Error response from daemon: a client note"}},
            {"follow", {"2026-01-02T03:04:59Z " + name + " live"}},
            {"follow_end", followEnd}};
  }
  std::vector<std::vector<std::string>> logsCallsFor(const std::string& id) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : callsOf("logs")) {
      if (c.back() == id) out.push_back(c);
    }
    return out;
  }
  std::size_t messages(const std::string& text) const { return sink.withMessage(text).size(); }
  // Waits (bounded) until pred holds; pred may look at the sink.
  static bool eventually(const std::function<bool()>& pred) { return waitUntil(pred); }
};

TEST_F(FollowersTest, BurstReadsBacklogAndLiveWindowInOneReadPerContainerStart) {
  const std::string a = cid('a'), b = cid('b'), c = cid('c');
  scenario({{"containers", {{a, container("web", true)}, {b, container("api", true)}, {c, container("db", true)}}}});
  const Context ctx = Context::withCancel(Context::background());
  HandoverQueue handover;
  LogFollowers followers(ctx, deps, FollowerSettings{});
  std::thread task([&] { followers.run(handover); });
  ASSERT_TRUE(eventually([&] { return messages("web live") + messages("api live") + messages("db live") == 3; }));
  EXPECT_EQ(followers.followersForTest(), 3u);
  const auto starts = sink.withMessage("starting docker log follower");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["container.id"], a);  // the full identifier
  EXPECT_EQ(starts[0]["existing"], true);
  EXPECT_EQ(starts[0]["mode"], "burst");
  EXPECT_EQ(sink.withMessage("attachExisting enumerated containers")[0]["count"], 3);
  EXPECT_EQ(callsOf("ps")[0], (std::vector<std::string>{"ps", "--no-trunc", "--format", "{{.ID}} {{.Names}}"}));
  // One read per container from 15 s back, both streams, the backlog and the live window at once.
  EXPECT_EQ(logsCallsFor(a), (std::vector<std::vector<std::string>>{
                                 {"logs", "-f", "--since", "2026-01-02T03:04:45Z", "--timestamps", a}}));
  const auto out = sink.withMessage("web out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["@timestamp"], "2026-01-02T03:04:50Z");
  EXPECT_EQ(out[0]["dataset"], "container.log");
  EXPECT_EQ(out[0]["container.name"], "web");
  EXPECT_EQ(out[0]["stream"], "stdout");
  const auto err = sink.withMessage("web err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["stream"], "stderr");
  EXPECT_EQ(err[0]["event.type"], "info");
  EXPECT_EQ(messages("web old"), 0u);
  // The client's own line (no time) is its diagnostic, with the label kept as the message.
  ASSERT_TRUE(sink.waitForMessage("docker.logs stderr", 3));
  const auto note = sink.withMessage("docker.logs stderr")[0];
  EXPECT_EQ(note["stderr"], "Error response from daemon: a client note");
  EXPECT_EQ(note["log.level"], "warn");

  // The live window ends after 30 s on the clock (which also brings the rescan): the followers'
  // work ends, and the rescan finds them all still in the table.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(30s);
  ASSERT_TRUE(sink.waitForMessage("attachExisting enumerated containers", 2));
  EXPECT_EQ(messages("starting docker log follower"), 3u);
  EXPECT_EQ(callsOf("logs").size(), 3u);

  // A stop, then a start: a fresh burst, which sends only what the first did not; a stop for a
  // container without a follower still writes its record.
  nlohmann::json again = container("web", true);
  again["follow"].push_back("2026-01-02T03:05:31Z web again");
  scenario({{"containers", {{a, again}, {b, container("api", true)}, {c, container("db", true)}}}});
  ASSERT_TRUE(handover.tryPush({"stop", "container", a, "web"}));
  ASSERT_TRUE(handover.tryPush({"start", "container", a, "web"}));
  ASSERT_TRUE(handover.tryPush({"destroy", "container", cid('9'), ""}));
  ASSERT_TRUE(sink.waitForMessage("stopped docker log follower", 2));
  ASSERT_TRUE(sink.waitForMessage("web again"));
  const auto last = sink.withMessage("starting docker log follower").back();
  EXPECT_EQ(last["existing"], false);
  EXPECT_EQ(last["container.name"], "web");
  ASSERT_EQ(logsCallsFor(a).size(), 2u);
  EXPECT_EQ(logsCallsFor(a)[1], (std::vector<std::string>{"logs", "-f", "--since", "2026-01-02T03:04:50.25Z", "--timestamps", a}));
  EXPECT_EQ(messages("web old"), 0u);
  EXPECT_EQ(messages("web out"), 1u);
  EXPECT_EQ(messages("web err"), 1u);
  EXPECT_EQ(messages("web live"), 1u);
  ctx.cancel();
  task.join();
  EXPECT_EQ(followers.followersForTest(), 0u);
}

TEST_F(FollowersTest, StreamModeFollowsOneFollowerPerContainerUntilItStops) {
  const std::string a = cid('a'), b = cid('b'), c = cid('c');
  scenario({{"containers", {{a, container("web", true, "exit")}, {b, container("api", true)}, {c, container("db", true)}}}});
  testing::ScopedEnv mode("ZARVO_DOCKER_FOLLOW_MODE", "Stream");
  testing::ScopedEnv cap("ZARVO_DOCKER_MAX_FOLLOWERS", "2");
  testing::ScopedEnv data("ZARVO_DATA_DIR", dir.file("data"));
  const Context ctx = Context::withCancel(Context::background());
  HandoverQueue handover;
  LogFollowers followers(ctx, deps, FollowerSettings::read());
  std::thread task([&] { followers.run(handover); });
  ASSERT_TRUE(sink.waitForMessage("docker.logs stream ended; will retry"));
  EXPECT_EQ(followers.followersForTest(), 2u);
  auto skipped = sink.withMessage("max docker log followers reached; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["container.id"], c);
  EXPECT_EQ(skipped[0]["limit"], 2);
  EXPECT_EQ(skipped[0]["mode"], "stream");
  // The read of a running container ended: the cause, then a retry from where it stopped.
  const auto ended = sink.withMessage("docker.logs stream ended; will retry")[0];
  EXPECT_EQ(ended["backoff"], "1s");
  EXPECT_EQ(ended["error"], "exit status 0: Error response from daemon: a client note");
  EXPECT_EQ(ended["container.id"], a);

  // A start event for a container a scan found is the same container: no second follower.
  ASSERT_TRUE(handover.tryPush({"start", "container", b, "api"}));

  ASSERT_TRUE(clock.waitForSleepers(2));  // the followers task, and the retry's wait
  clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return logsCallsFor(a).size() == 2; }));
  ASSERT_TRUE(sink.waitForMessage("docker.logs stream ended; will retry", 2));
  // The first read went 15 s back (running before the collectors ever followed here), the retry
  // from the last line it sent, and nothing came twice.
  EXPECT_EQ(logsCallsFor(a)[0], (std::vector<std::string>{"logs", "-f", "--since", "2026-01-02T03:04:45Z", "--timestamps", a}));
  EXPECT_EQ(logsCallsFor(a)[1], (std::vector<std::string>{"logs", "-f", "--since", "2026-01-02T03:04:59Z", "--timestamps", a}));
  EXPECT_EQ(messages("web out"), 1u);
  EXPECT_EQ(messages("web err"), 1u);
  EXPECT_EQ(messages("web live"), 1u);
  EXPECT_EQ(messages("starting docker log follower"), 2u);

  // The container stops: its read ends at the log's end, and it is not read again.
  nlohmann::json stopped = container("web", false);
  stopped["follow"].push_back("2026-01-02T03:05:01Z web last");
  scenario({{"containers", {{a, stopped}, {b, container("api", true)}, {c, container("db", true)}}}});
  ASSERT_TRUE(clock.waitForSleepers(2));
  clock.advance(2s);
  ASSERT_TRUE(sink.waitForMessage("web last"));
  ASSERT_TRUE(waitUntil([&] { return followers.followersForTest() == 1; }));
  clock.advance(60s);
  ASSERT_TRUE(sink.waitForMessage("attachExisting enumerated containers", 2));
  EXPECT_EQ(logsCallsFor(a).size(), 3u);
  EXPECT_EQ(messages("docker.logs stream ended; will retry"), 2u);
  ctx.cancel();
  task.join();
}

// A container that lives less than a second: its die comes with its start, and its log is still
// read to the end, once, in both modes. One removed before it could be read is not retried.
TEST_F(FollowersTest, ShortLivedAndGoneContainers) {
  const std::string brief = cid('d'), gone = cid('e');
  nlohmann::json removed = container("gone", false);
  removed["inspectable"] = false;
  for (const char* m : {"burst", "stream"}) {
    SCOPED_TRACE(m);
    scenario({{"containers", {{brief, container("brief", false)}, {gone, removed}}}});
    FollowerSettings s;
    s.mode = m;
    const Context ctx = Context::withCancel(Context::background());
    HandoverQueue handover;
    const std::size_t before = messages("brief out");
    LogFollowers followers(ctx, deps, s);
    std::thread task([&] { followers.run(handover); });
    for (const auto& [action, id] : std::vector<std::pair<const char*, std::string>>{
             {"start", brief}, {"die", brief}, {"start", gone}, {"die", gone}, {"destroy", gone}}) {
      ASSERT_TRUE(handover.tryPush({action, "container", id, ""}));
    }
    ASSERT_TRUE(eventually([&] { return messages("brief live") == before + 1; }));
    ASSERT_TRUE(waitUntil([&] { return followers.followersForTest() == 0; }));
    EXPECT_EQ(messages("brief out"), before + 1);
    EXPECT_EQ(messages("brief old"), before + 1);  // its whole run: it started less than a minute ago
    clock.advance(60s);
    ASSERT_TRUE(sink.waitForMessage("attachExisting enumerated containers", std::string(m) == "burst" ? 2 : 4));
    EXPECT_TRUE(logsCallsFor(gone).empty());
    ctx.cancel();
    task.join();
  }
  EXPECT_EQ(messages("docker.logs stream ended; will retry"), 0u);
}

// Stream mode across a restart of the agent: each container resumes from the state file, one
// that stopped meanwhile is read to its end at the next start, and one first seen then is read
// from its current run's start.
TEST_F(FollowersTest, StreamModeResumesAcrossARestartFromTheStateFile) {
  const std::string a = cid('a'), b = cid('b'), c = cid('c');
  testing::ScopedEnv mode("ZARVO_DOCKER_FOLLOW_MODE", "stream");
  testing::ScopedEnv data("ZARVO_DATA_DIR", dir.file("data"));
  auto runOnce = [&](const nlohmann::json& containers, const std::function<bool()>& until) {
    scenario({{"containers", containers}});
    const Context ctx = Context::withCancel(Context::background());
    HandoverQueue handover;
    LogFollowers followers(ctx, deps, FollowerSettings::read());
    std::thread task([&] { followers.run(handover); });
    const bool reached = waitUntil(until);
    ctx.cancel();
    task.join();
    return reached;
  };
  ASSERT_TRUE(runOnce({{a, container("web", true)}, {b, container("api", true)}},
                      [&] { return messages("web live") == 1 && messages("api live") == 1; }));
  const auto state = LogPositions::fromText(testing::readAll(dir.file("data/docker_log_positions.json")));
  ASSERT_EQ(state.count(a), 1u);
  EXPECT_EQ(state.at(a).out, (StreamMark{at("2026-01-02T03:04:59Z"), 1}));

  nlohmann::json web = container("web", true);
  web["follow"].push_back("2026-01-02T03:05:10Z web after");
  nlohmann::json api = container("api", false);  // stopped while the agent was away
  api["follow"].push_back("2026-01-02T03:05:05Z api last");
  nlohmann::json db = container("db", true);
  db["finished_at"] = "2026-01-02T03:04:45Z";  // its run before this one ended then
  ASSERT_TRUE(runOnce({{a, web}, {b, api}, {c, db}},
                      [&] { return messages("web after") == 1 && messages("api last") == 1 && messages("db live") == 1; }));
  for (const char* text : {"web out", "web err", "web live", "api out", "api live"}) EXPECT_EQ(messages(text), 1u) << text;
  EXPECT_EQ(messages("db old"), 0u);  // its previous run's
  EXPECT_EQ(messages("db out"), 1u);
  // Each from the older of its two streams' last lines; the new one from its previous run's end.
  EXPECT_EQ(logsCallsFor(a).back(), (std::vector<std::string>{"logs", "-f", "--since", "2026-01-02T03:04:50.25Z", "--timestamps", a}));
  EXPECT_EQ(logsCallsFor(b).back(), (std::vector<std::string>{"logs", "--since", "2026-01-02T03:04:50.25Z", "--timestamps", b}));
  EXPECT_EQ(logsCallsFor(c).back(), (std::vector<std::string>{"logs", "-f", "--since", "2026-01-02T03:04:45Z", "--timestamps", c}));
  const auto after = LogPositions::fromText(testing::readAll(dir.file("data/docker_log_positions.json")));
  // Read to its end, it keeps its position, so a late start event of that run reads nothing again.
  EXPECT_EQ(after.at(b).out, (StreamMark{at("2026-01-02T03:05:05Z"), 1}));
  EXPECT_EQ(after.count(c), 1u);
}

TEST_F(FollowersTest, FailedListingIsRecordedAndLabelFilterPicksContainers) {
  scenario({{"engine", "down"}});
  const Context ctx = Context::withCancel(Context::background());
  LogFollowers down(ctx, deps, FollowerSettings{});
  down.scan();
  const auto failed = sink.withMessage("docker.ps failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "exit status 1");

  scenario({{"containers",
             {{cid('a'), {{"name", "web"}, {"labels", {{"tier", "web"}}}, {"follow_end", "exit"}}},
              {cid('b'), {{"name", "db"}, {"labels", {{"tier", "db"}}}, {"follow_end", "exit"}}}}}});
  FollowerSettings s;
  s.label = "tier=web";
  LogFollowers labelled(ctx, deps, s);
  labelled.scan();
  EXPECT_EQ(labelled.followersForTest(), 1u);
  EXPECT_EQ(sink.withMessage("attachExisting enumerated containers").back()["count"], 1);
  ctx.cancel();
}

// The collectors through their start operation, writing into a real docker queue.
using StartDockerTest = FakeDockerTest;

TEST_F(StartDockerTest, SwitchModeAndPathChecks) {
  {
    testing::ScopedEnv on("ZARVO_ENABLE_DOCKER_LOGS", "true");
    auto stop = StartDockerCollectors(Context::background(), deps);
    ASSERT_TRUE(stop.has_value());
    (*stop)();
  }
  testing::ScopedEnv on("ZARVO_ENABLE_DOCKER_LOGS", "1");
  {
    testing::ScopedEnv mode("ZARVO_DOCKER_MODE", "api");
    auto stop = StartDockerCollectors(Context::background(), deps);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().text(), "unsupported ZARVO_DOCKER_MODE=api (only 'cli' supported on macOS)");
  }
  {
    DockerDeps missing = deps;
    missing.program = "zarvo-no-such-docker-client";
    auto stop = StartDockerCollectors(Context::background(), missing);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().text(), "docker CLI not found in PATH; install Docker Desktop or set ZARVO_ENABLE_DOCKER_LOGS=0");
  }
  EXPECT_TRUE(sink.all().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(StartDockerTest, RecordsReachTheDockerQueueAndStopEndsTheTasks) {
  testing::ScopedEnv on("ZARVO_ENABLE_DOCKER_LOGS", "1");
  testing::ScopedEnv mode("ZARVO_DOCKER_MODE", "CLI");
  testing::ScopedEnv data("ZARVO_DATA_DIR", dir.file("data"));
  const std::string a = cid('a');
  scenario({{"events", {{{"lines", {{{"action", "start"}, {"id", a}, {"name", "web"}}}}, {"end", "hang"}}}},
            {"containers", {{a, {{"name", "web"}, {"follow", {"2026-01-02T03:04:59Z hi"}}}}}}});
  const std::string queuePath = dir.file("docker.queue.jsonl");
  pipeline::CollectorQueue queue(dir.file("queue.jsonl"), queuePath);
  deps.enqueue = [&](const nlohmann::json& r) { queue.dockerEnqueue(r); };
  auto stop = StartDockerCollectors(Context::background(), deps);
  ASSERT_TRUE(stop.has_value());
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::readAll(queuePath));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  };
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : lines()) {
      if (r.value("message", "") == "hi") return true;
    }
    return false;
  }));
  const auto records = lines();
  EXPECT_EQ(records[0]["message"], "docker collectors enabled");
  EXPECT_EQ(records[0]["mode"], "cli");
  EXPECT_EQ(records[0]["follow_logs"], true);
  bool sawEvent = false;
  for (const auto& r : records) sawEvent |= r.value("dataset", "") == "docker.event" && r.value("container.name", "") == "web";
  EXPECT_TRUE(sawEvent);
  // Both tasks end once their client runs are killed: the stop returns without the clock moving.
  (*stop)();
  EXPECT_TRUE(std::filesystem::exists(dir.file("data/docker_log_positions.json")));
}

// A runner whose runs ignore their context until released: tasks that do not end.
class StuckRunner final : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const Context&, const platform::ProcessSpec&) override {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void waitRunning(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
};

TEST_F(StartDockerTest, StopReturnsAfterThreeSecondsWhenATaskDoesNotEnd) {
  testing::ScopedEnv on("ZARVO_ENABLE_DOCKER_LOGS", "1");
  testing::ScopedEnv data("ZARVO_DATA_DIR", dir.file("data"));
  StuckRunner stuck;
  DockerDeps d = deps;
  d.runner = &stuck;
  auto stop = StartDockerCollectors(Context::background(), d);
  ASSERT_TRUE(stop.has_value());
  stuck.waitRunning(2);  // the events stream and the followers' scan
  std::thread stopper([&] { (*stop)(); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.sleepHistory().back(), 3s);
  clock.advance(3s);
  stopper.join();
  stuck.release();
  tasks.joinAll();
}

}  // namespace
}  // namespace zarvo::collectors::docker
