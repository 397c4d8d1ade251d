/*
 * Tests the Docker events collector: the argument list built for the client's events command, how
 * each JSON line from that stream becomes a record or a hand-over, how container names are
 * resolved and cached, and how the reconnect loop backs off and picks its --since time. The line
 * tests call handleDockerEventsLine directly with a runner whose runs never start, so names can
 * only come from the event's own attributes. The end-to-end tests use FakeDockerTest, which puts a
 * scripted client first on PATH, write a scenario before each run, and read back the argument
 * lists the client logged. runDockerEvents runs on its own thread and ends when its context is
 * cancelled, with the FakeClock advanced to release each backoff sleep.
 */
#include "collectors/docker/docker_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/time_text.h"
#include "fakes/fake_process.h"
#include "unit/collectors/docker_test_support.h"

namespace zarvo::collectors::docker {
namespace {

using namespace std::chrono_literals;

// The expected list with image build events off and no start time: JSON output limited to
// container events with the lifecycle actions kept. Tests compare whole lists, so any change to
// filter order in dockerEventsArgs must be mirrored here.
const std::vector<std::string> kBaseArgs = {
    "events",       "--format", "{{json .}}",    "--filter", "type=container", "--filter", "event=create",
    "--filter",     "event=start", "--filter",   "event=restart", "--filter",  "event=stop", "--filter",
    "event=die",    "--filter", "event=destroy", "--filter", "event=rename", "--filter",  "event=kill",
    "--filter",     "event=pause", "--filter",   "event=unpause", "--filter",  "event=prune"};

// Takes a by value and appends b, so expected lists can be built from kBaseArgs without changing
// it.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Image filters go after the container ones, and --since goes last. The time is written in RFC
// 3339 with the fraction's trailing zeros dropped: .120000000 becomes .12.
TEST(DockerEventsArgs, FiltersWithAndWithoutImageBuildsAndTheSinceForm) {
  const std::vector<std::string> image = {"--filter", "type=image", "--filter", "event=build", "--filter", "event=prune"};
  EXPECT_EQ(dockerEventsArgs(false, std::nullopt), kBaseArgs);
  EXPECT_EQ(dockerEventsArgs(true, std::nullopt), plus(kBaseArgs, image));
  const WallTime t = *parseRfc3339("2026-01-02T03:04:05.120000000Z");
  EXPECT_EQ(dockerEventsArgs(false, t), plus(kBaseArgs, {"--since", "2026-01-02T03:04:05.12Z"}));
}

// Line handling with a client that cannot run: names come only from the events themselves.
class EventsLineTest : public ::testing::Test {
 protected:
  // Records the handler enqueues go to sink, so each case can measure what a single line added.
  void SetUp() override {
    deps.clock = &clock;
    deps.runner = &failing;  // its default result: not started
    deps.enqueue = [this](const nlohmann::json& r) { sink.add(r); };
  }
  void handle(const std::string& line) { handleDockerEventsLine(Context::background(), deps, settings, state, &handover, line); }

  testing::FakeClock clock;
  testing::FakeProcessRunner failing;
  RecordSink sink;
  DockerDeps deps;
  EventsSettings settings;
  // Carries lastSeen from line to line; a later stream's --since is derived from it.
  EventsState state;
  HandoverQueue handover;
};

// Each case pairs a line with whether it yields exactly one record. Kept: a container lifecycle
// action in any letter case, an action read from "status" when "Action" is absent, and an image
// build. Dropped: other container actions, an image tag, an image prune with an empty actor, other
// event types, a line without Type, and blank text.
TEST_F(EventsLineTest, FilterTableAndTheRecordsKeptLines) {
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"web"}},"time":1700000000})", true},
      {R"({"Type":"container","Action":"START","Actor":{"ID":"c1","Attributes":{"name":"web"}}})", true},
      {R"({"Type":"container","status":"die","id":"c1","Actor":{"ID":"c1","Attributes":{"name":"web"}}})", true},
      {R"({"Type":"container","Action":"exec_start","Actor":{"ID":"c1","Attributes":{"name":"web"}}})", false},
      {R"({"Type":"image","Action":"build","Actor":{"ID":"sha256:ab","Attributes":{"name":"app:1"}}})", true},
      {R"({"Type":"image","Action":"tag","Actor":{"ID":"sha256:ab","Attributes":{"name":"app:1"}}})", false},
      {R"({"Type":"image","Action":"prune","Actor":{"ID":"","Attributes":{}}})", false},
      {R"({"Type":"network","Action":"create","Actor":{"ID":"n1","Attributes":{"name":"net"}}})", false},
      {R"({"Action":"start"})", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Counting the growth per line rather than the total keeps one failing case from shifting the
    // expectation for every later case.
    const auto before = sink.all().size();
    handle(c.line);
    EXPECT_EQ(sink.all().size() - before, c.kept ? 1u : 0u);
  }
  const auto records = sink.all();
  // Four kept: the two starts, the die and the image build, in that order.
  ASSERT_EQ(records.size(), 4u);
  // The full field set of a container record; since the numeric time is ignored, @timestamp is the
  // fake clock's reading at handling time.
  EXPECT_EQ(records[0], (nlohmann::json{{"@timestamp", formatRfc3339(clock.wallNow())},  // a numeric time is not taken
                                        {"dataset", "docker.event"},
                                        {"event.kind", "event"},
                                        {"event.category", "container"},
                                        {"event.type", "change"},
                                        {"event.action", "start"},
                                        {"docker.type", "container"},
                                        {"container.id", "c1"},
                                        {"container.name", "web"}}));
  EXPECT_EQ(records[1]["event.action"], "START");  // as received
  EXPECT_EQ(records[2]["event.action"], "die");    // from "status"
  // An image build still gets event.category container; only docker.type tells it apart.
  EXPECT_EQ(records[3]["event.category"], "container");
  EXPECT_EQ(records[3]["docker.type"], "image");
}

// Covers three paths: text that is not JSON is trimmed and kept under message, a string time in
// the event sets @timestamp while lastSeen keeps the full fraction, and the tenant setting is
// copied into the record.
TEST_F(EventsLineTest, NotJsonTextTimeTenantAndTheHandOver) {
  settings.tenantId = "t-1";
  handle("  this is not json  ");
  handle(R"({"Type":"container","Action":"stop","time":"2026-03-04T05:06:07.5Z","Actor":{"ID":"c2","Attributes":{"name":"db"}}})");
  // The kill's time is one and a half seconds earlier than the stop's, so lastSeen must stay at
  // the stop's; kill is also not an action that is handed over.
  handle(R"({"Type":"container","Action":"kill","time":"2026-03-04T05:06:06Z","Actor":{"ID":"c2","Attributes":{"name":"db"}}})");
  const auto records = sink.all();
  ASSERT_EQ(records.size(), 3u);
  // The non-JSON record has no docker.type or container fields.
  EXPECT_EQ(records[0], (nlohmann::json{{"@timestamp", formatRfc3339(clock.wallNow())},
                                        {"dataset", "docker.event"},
                                        {"event.kind", "event"},
                                        {"event.category", "container"},
                                        {"event.type", "change"},
                                        {"message", "this is not json"}}));
  // The stop's .5 fraction is dropped from @timestamp, though lastSeen keeps it.
  EXPECT_EQ(records[1]["@timestamp"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(records[1]["tenant_id"], "t-1");
  // The last-seen time only moves forward.
  EXPECT_EQ(formatRfc3339Nano(*state.lastSeen), "2026-03-04T05:06:07.5Z");

  // Only start, stop, die and destroy of containers are handed over.
  DockerEvent ev;
  // A zero wait returns at once: Event for the one queued stop, then Timeout because the kill was
  // never queued.
  ASSERT_EQ(handover.next(Context::background(), clock, 0s, ev), HandoverQueue::Wait::Event);
  EXPECT_EQ(ev.Action, "stop");
  EXPECT_EQ(ev.ID, "c2");
  EXPECT_EQ(ev.Name, "db");
  EXPECT_EQ(handover.next(Context::background(), clock, 0s, ev), HandoverQueue::Wait::Timeout);
}

// Whitespace is trimmed before at most one leading slash is removed, so "//odd" keeps a slash and
// " / " becomes empty; all other characters are left alone.
TEST(SanitizeDockerName, TrimsAndDropsOneLeadingSlash) {
  EXPECT_EQ(sanitizeDockerName("  /web \n"), "web");
  EXPECT_EQ(sanitizeDockerName("//odd"), "/odd");
  EXPECT_EQ(sanitizeDockerName("a;b $(x)"), "a;b $(x)");  // names are data, never run
  EXPECT_EQ(sanitizeDockerName(" / "), "");
}

// Once kCapacity items are queued, tryPush must return false rather than wait for room.
TEST(HandoverQueue, DropsWhenFullWithoutWaiting) {
  HandoverQueue q;
  for (std::size_t i = 0; i < HandoverQueue::kCapacity; ++i) EXPECT_TRUE(q.tryPush({"start", "container", std::to_string(i), ""}));
  EXPECT_FALSE(q.tryPush({"start", "container", "dropped", ""}));
}

using DockerEventsTest = FakeDockerTest;

// The first lookup runs inspect with the {{.Name}} format; the second for the same id is answered
// from the cache with no call. The uppercase id still matches the second container, which cannot
// be inspected, so lookup is case-insensitive and falls back to ps, returning its comma-separated
// name list whole.
TEST_F(DockerEventsTest, NameComesFromInspectOnceThenFromTheCacheAndPsIsTheFallback) {
  scenario({{"containers",
             {{"aaaaaaaaaaaa1111", {{"name", "web"}}},
              {"bbbbbbbbbbbb2222", {{"name", "api,api-alias"}, {"inspectable", false}}}}}});
  NameCache cache;
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "aaaaaaaaaaaa1111", cache), "web");
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "aaaaaaaaaaaa1111", cache), "web");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"inspect", "--format", "{{.Name}}", "aaaaaaaaaaaa1111"}}));

  // inspect fails, ps lists it under its short identifier: the whole name list, cached.
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "BBBBBBBBBBBB2222", cache), "api,api-alias");
  EXPECT_EQ(callsOf("ps").size(), 1u);
  // Unknown everywhere: empty, and not cached, so the next event asks again.
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "cccc", cache), "");
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "cccc", cache), "");
  // inspect ran once for the first id, once for the uppercase one and twice for cccc, making 4; ps
  // ran once for the uppercase id and twice for cccc, making 3.
  EXPECT_EQ(callsOf("inspect").size(), 4u);
  EXPECT_EQ(callsOf("ps").size(), 3u);
  // An identifier that the client would read as an option is never passed to it.
  EXPECT_EQ(resolveContainerName(Context::background(), deps, "--help", cache), "");
  // Still seven calls in all, so the --help lookup reached neither inspect nor ps.
  EXPECT_EQ(calls().size(), 7u);
}

// With the engine down every stream fails at once. Each sleep is released by advancing the fake
// clock by exactly the expected delay, then the sleep history, the warn records' backoff fields,
// the stderr records and the events argument lists are checked.
TEST_F(DockerEventsTest, RestartDelaysDoubleToThirtySecondsAndAreNeverReset) {
  scenario({{"engine", "down"}});
  testing::ScopedEnv host("DOCKER_HOST", "unix:///tmp/zd1/docker.sock");
  // Set so that every stream's argument list can be compared without a time in it.
  testing::ScopedEnv since("ZARVO_DOCKER_EVENTS_INITIAL_SINCE", "0");
  const Context ctx = Context::withCancel(Context::background());
  std::thread events([&] { runDockerEvents(ctx, deps, nullptr); });
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  // Waiting for sleep call i+1 before advancing makes sure the loop is parked in that sleep when
  // the clock moves.
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(clock.waitForSleepCalls(i + 1));
    clock.advance(want[i]);
  }
  // An eighth sleep shows 30 s repeats instead of growing further or starting over at 1 s.
  ASSERT_TRUE(clock.waitForSleepCalls(want.size() + 1));
  ctx.cancel();
  events.join();
  const std::vector<Duration> slept = clock.sleepHistory();
  ASSERT_GE(slept.size(), want.size());
  // Doubling from 1 s gives 1, 2, 4, 8 and 16, then 32, which is capped at 30.
  EXPECT_EQ(std::vector<Duration>(slept.begin(), slept.begin() + 7), want);
  std::vector<std::string> backoffs;
  for (const auto& r : sink.withMessage("docker.events stream ended; will retry")) {
    EXPECT_EQ(r["log.level"], "warn");
    backoffs.push_back(r["backoff"]);
  }
  ASSERT_GE(backoffs.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(backoffs.begin(), backoffs.begin() + 7),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  // Each error-output line is a record of its own, the line beside the label; the client's last
  // line is also the cause of the stream's end.
  const std::string down = "Cannot connect to the Docker daemon at unix:///tmp/zd1/docker.sock. Is the docker daemon running?";
  const auto stderrLines = sink.withMessage("docker.events stderr");
  ASSERT_GE(stderrLines.size(), 7u);
  EXPECT_EQ(stderrLines[0]["stderr"], down);
  EXPECT_EQ(stderrLines[0]["log.level"], "warn");
  EXPECT_EQ(stderrLines[0]["dataset"], "agent.log");
  // The stream-ended error joins the exit status with the client's last stderr line.
  EXPECT_EQ(sink.withMessage("docker.events stream ended; will retry")[0]["error"], "exit status 1: " + down);
  // An initial look-back of 0: no "--since" on any stream while nothing was seen.
  for (const auto& c : callsOf("events")) EXPECT_EQ(c, plus(kBaseArgs, {"--filter", "type=image", "--filter", "event=build", "--filter", "event=prune"}));
}

// The engine going away mid-stream: the client's "unexpected EOF" is kept under its label, and
// is the cause the stream-ended record gives; events of the engine's own form are kept.
TEST_F(DockerEventsTest, EngineGoingAwayIsTheCauseOfTheStreamsEnd) {
  // A full 64-character id, checked below to pass into container.id unchanged.
  const std::string id(64, 'a');
  // The first stream gives one start line and ends in eof; the second hangs, so after one retry
  // the loop waits until cancelled.
  scenario({{"events", {{{"lines", {{{"action", "start"}, {"id", id}, {"name", "web"}}}}, {"end", "eof"}}, {{"end", "hang"}}}}});
  const Context ctx = Context::withCancel(Context::background());
  std::thread events([&] { runDockerEvents(ctx, deps, nullptr); });
  // Waits on the sink rather than on sleep calls, because the retry record is what shows the first
  // stream ended.
  ASSERT_TRUE(sink.waitForMessage("docker.events stream ended; will retry"));
  ctx.cancel();
  events.join();
  const auto eof = sink.withMessage("docker.events stderr");
  ASSERT_EQ(eof.size(), 1u);
  EXPECT_EQ(eof[0]["stderr"], "unexpected EOF");
  const auto ended = sink.withMessage("docker.events stream ended; will retry");
  EXPECT_EQ(ended[0]["error"], "exit status 1: unexpected EOF");
  // The first failure uses the first delay, 1 s.
  EXPECT_EQ(ended[0]["backoff"], "1s");
  const auto kept = sink.ofDataset("docker.event");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["container.id"], id);
  EXPECT_EQ(kept[0]["container.name"], "web");
  EXPECT_EQ(kept[0]["event.action"], "start");
}

// The first stream reads a create with a text time, a line longer than kMaxDockerLineBytes and a
// start without a time, then exits. The first run's --since is the clock's time less 10 s; the
// second's is the create's time less one second, so a ...09.25Z event gives ...08.25Z with its
// fraction kept. The overlong line is skipped with one warning and does not end the stream, so
// both events are kept.
TEST_F(DockerEventsTest, SinceStartsFromTheLookBackThenFromTheLastSeenTimeLessOneSecond) {
  const std::string overlong(kMaxDockerLineBytes + 10, 'x');
  scenario({{"events",
             {{{"lines",
                {R"({"Type":"container","Action":"create","time":"2026-05-06T07:08:09.25Z","Actor":{"ID":"c1","Attributes":{"name":"web"}}})",
                 overlong,
                 R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"web"}}})"}},
               {"end", "exit"}},
              {{"end", "hang"}}}}});
  // Image build events off, so no image filters appear in the expected lists.
  testing::ScopedEnv build("ZARVO_DOCKER_IMAGE_BUILD_EVENTS", "0");
  const Context ctx = Context::withCancel(Context::background());
  // The fake clock does not move until advanced, so this matches the time the loop reads for its
  // first look-back.
  const WallTime startedAt = clock.wallNow();
  std::thread events([&] { runDockerEvents(ctx, deps, nullptr); });
  // The first stream has exited and the loop sleeps 1 s; advancing by that starts the second
  // stream.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(1s);
  // Polled in real time, because the client runs as a real child process outside the fake clock.
  ASSERT_TRUE(waitUntil([&] { return callsOf("events").size() == 2; }));
  ctx.cancel();
  events.join();
  const auto runs = callsOf("events");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], plus(kBaseArgs, {"--since", formatRfc3339Nano(startedAt - 10s)}));
  // The start line had no text time: its reading time is earlier than the create's, which stays.
  EXPECT_EQ(runs[1], plus(kBaseArgs, {"--since", "2026-05-06T07:08:08.25Z"}));
  EXPECT_EQ(sink.ofDataset("docker.event").size(), 2u);
  EXPECT_EQ(sink.withMessage("docker.events line too long; skipped").size(), 1u);
}

}  // namespace
}  // namespace zarvo::collectors::docker
