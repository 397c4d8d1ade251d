#include "collectors/docker/log_followers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "collectors/docker/docker_collectors.h"
#include "core/time_text.h"
#include "pipeline/queue_files.h"
#include "unit/collectors/docker_test_support.h"

namespace zarvo::collectors::docker {
namespace {

using namespace std::chrono_literals;

TEST(ParseDockerLogLine, LeadingTimeOrTheReadingTime) {
  const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* line;
    const char* time;  // second form
    const char* message;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.123456789Z hello", "2026-01-02T03:04:05Z", "hello"},
      {"2026-01-02T03:04:05.000000000Z   spaced out  ", "2026-01-02T03:04:05Z", "spaced out"},
      {"2026-01-02T03:04:05Z ", "2026-01-02T03:04:05Z", ""},
      {"two words", "2023-11-14T22:13:20Z", "two words"},
      {" 2026-01-02T03:04:05Z leading blank", "2023-11-14T22:13:20Z", "2026-01-02T03:04:05Z leading blank"},
      {"", "2023-11-14T22:13:20Z", ""},
      // A time no time point can hold is no time: the reading time and the whole line.
      {"2526-01-02T03:04:04.123456789Z GET /", "2023-11-14T22:13:20Z", "2526-01-02T03:04:04.123456789Z GET /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [t, message] = parseDockerLogLine(c.line, now);
    EXPECT_EQ(formatRfc3339(t), c.time);
    EXPECT_EQ(message, c.message);
  }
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

class FollowersTest : public FakeDockerTest {
 protected:
  void threeContainers(const char* followEnd) {
    nlohmann::json containers = nlohmann::json::object();
    for (const char* id : {"aaaaaaaaaaaa01", "bbbbbbbbbbbb02", "cccccccccccc03"}) {
      containers[id] = {{"name", std::string("n-") + id[0]},
                        {"logs", {"2026-01-02T03:04:05.123456789Z backlog line"}},
                        {"follow", {"live line"}},
                        {"follow_end", followEnd}};
    }
    scenario({{"containers", containers}});
  }
  std::size_t followCalls() const {
    std::size_t n = 0;
    for (const auto& c : callsOf("logs")) n += c[1] == "-f" ? 1 : 0;
    return n;
  }
};

TEST_F(FollowersTest, BurstReadsScanBacklogAndLiveWindowOncePerContainerStart) {
  threeContainers("hang");
  const Context ctx = Context::withCancel(Context::background());
  HandoverQueue handover;
  LogFollowers followers(ctx, deps, FollowerSettings{});
  std::thread task([&] { followers.run(handover); });
  ASSERT_TRUE(sink.waitFor([](const auto& rs) {
    std::size_t live = 0;
    for (const auto& r : rs) live += r.value("message", "") == "live line" ? 1 : 0;
    return live == 3;
  }));
  EXPECT_EQ(followers.followersForTest(), 3u);
  const auto starts = sink.withMessage("starting docker log follower");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["existing"], true);
  EXPECT_EQ(starts[0]["mode"], "burst");
  EXPECT_EQ(sink.withMessage("attachExisting enumerated containers")[0]["count"], 3);
  const auto backlog = sink.withMessage("backlog line");
  ASSERT_EQ(backlog.size(), 3u);
  EXPECT_EQ(backlog[0]["@timestamp"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(backlog[0]["dataset"], "container.log");
  EXPECT_EQ(backlog[0]["event.type"], "info");
  for (const auto& c : callsOf("logs")) {
    if (c[1] == "-f") {
      EXPECT_EQ(std::vector<std::string>(c.begin(), c.end() - 1), (std::vector<std::string>{"logs", "-f", "--tail", "0", "--timestamps"}));
    } else {
      EXPECT_EQ(std::vector<std::string>(c.begin(), c.end() - 1), (std::vector<std::string>{"logs", "--since", "15s", "--timestamps"}));
    }
  }

  // The live window ends after 30 s on the clock (which also brings the 30 s rescan): the
  // followers' work ends, and the rescan finds them all still in the table.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(30s);
  ASSERT_TRUE(sink.waitForMessage("attachExisting enumerated containers", 2));
  EXPECT_EQ(sink.withMessage("starting docker log follower").size(), 3u);
  EXPECT_EQ(followCalls(), 3u);

  // A stop, then a start event: a fresh follower with the 60 s backlog; a stop for a container
  // without a follower still writes its record.
  ASSERT_TRUE(handover.tryPush({"stop", "container", "aaaaaaaaaaaa01", "n-a"}));
  ASSERT_TRUE(handover.tryPush({"start", "container", "aaaaaaaaaaaa01", "n-a"}));
  ASSERT_TRUE(handover.tryPush({"destroy", "container", "nobody", ""}));
  ASSERT_TRUE(sink.waitForMessage("stopped docker log follower", 2));
  ASSERT_TRUE(waitUntil([&] { return followCalls() == 4; }));
  const auto last = sink.withMessage("starting docker log follower").back();
  EXPECT_EQ(last["existing"], false);
  EXPECT_EQ(last["container.name"], "n-a");
  ASSERT_TRUE(waitUntil([&] { return callsOf("logs").size() == 8; }));
  bool sawBurstSince = false;
  for (const auto& c : callsOf("logs")) sawBurstSince |= c[1] == "--since" && c[2] == "60s";
  EXPECT_TRUE(sawBurstSince);
  ctx.cancel();
  task.join();
  EXPECT_EQ(followers.followersForTest(), 0u);
}

TEST_F(FollowersTest, StreamModeCapsFollowersAndRestartsEndedStreams) {
  threeContainers("exit");
  testing::ScopedEnv mode("ZARVO_DOCKER_FOLLOW_MODE", "Stream");
  testing::ScopedEnv cap("ZARVO_DOCKER_MAX_FOLLOWERS", "2");
  const Context ctx = Context::withCancel(Context::background());
  HandoverQueue handover;
  LogFollowers followers(ctx, deps, FollowerSettings::read());
  std::thread task([&] { followers.run(handover); });
  ASSERT_TRUE(sink.waitForMessage("docker.logs stream ended; will retry", 2));
  EXPECT_EQ(followers.followersForTest(), 2u);
  auto skipped = sink.withMessage("max docker log followers reached; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["container.id"], "cccccccccccc");  // the listing's short identifier
  EXPECT_EQ(skipped[0]["limit"], 2);
  EXPECT_EQ(skipped[0]["mode"], "stream");
  EXPECT_EQ(sink.withMessage("attachExisting enumerated containers")[0]["count"], 3);
  EXPECT_EQ(sink.withMessage("docker.logs stream ended; will retry")[0]["backoff"], "1s");
  EXPECT_TRUE(callsOf("logs").size() == 2u);  // no backlog read in stream mode

  // Each rescan skips the third again.
  ASSERT_TRUE(clock.waitForSleepers(3));  // the followers task and both followers' restart waits
  clock.advance(30s);
  ASSERT_TRUE(sink.waitForMessage("max docker log followers reached; skipping", 2));
  ctx.cancel();
  task.join();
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
             {{"aaaaaaaaaaaa01", {{"name", "web"}, {"labels", {{"tier", "web"}}}, {"follow_end", "exit"}}},
              {"bbbbbbbbbbbb02", {{"name", "db"}, {"labels", {{"tier", "db"}}}, {"follow_end", "exit"}}}}}});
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
  scenario({{"events", {{{"lines", {R"({"Type":"container","Action":"start","Actor":{"ID":"aaaaaaaaaaaa01","Attributes":{"name":"web"}}})"}},
                         {"end", "hang"}}}},
            {"containers", {{"aaaaaaaaaaaa01", {{"name", "web"}, {"follow", {"hi"}}}}}}});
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
