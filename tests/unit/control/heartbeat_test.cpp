// The heartbeat: the message, its log text, and the fixed-rate loop on the fake clock.
#include "control/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_channel.h"
#include "fakes/test_support.h"

namespace zarvo::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlChannel;
using testing::LogCapture;

// Host facts with an empty IP, to show that ip_address is still sent as an empty string.
telemetry::SysInfo facts() {
  telemetry::SysInfo s;
  s.Hostname = "web-01";
  s.IP = "";  // a host without an IPv4 address
  s.AgentVersion = "v0.4.1";
  return s;
}

// Each figure is distinct so a swapped key would show. tasks becomes goroutines, sentLastHour
// becomes logs_sent_1h, failedLastHour becomes errors_1h and queueSizeBytes becomes queue_size in
// the message.
telemetry::ExtendedMetrics figures() {
  telemetry::ExtendedMetrics m;
  m.uptimeSec = 3725;
  m.activeMissions = 2;
  m.memoryMb = 17;
  m.queueSizeBytes = 4096;
  m.tasks = 9;
  m.sentLastHour = 120;
  m.failedLastHour = 3;
  m.cpuPercent = 1.5;
  m.diskFreeGb = 0;
  return m;
}

TEST(HeartbeatMessage, CarriesEveryKeyWithItsJsonType) {
  const auto msg = buildHeartbeat("agent-7", WallTime(1'700'000'000s), facts(), figures());
  const auto want = nlohmann::json::parse(R"({
    "type": "heartbeat", "agent_id": "agent-7", "timestamp": "2023-11-14T22:13:20Z",
    "agent_version": "v0.4.1", "ip_address": "", "hostname": "web-01", "status": "active",
    "uptime": 3725, "active_missions": 2,
    "metrics": {"cpu_percent": 1.5, "memory_mb": 17, "disk_free_gb": 0.0, "queue_size": 4096,
                "goroutines": 9, "logs_sent_1h": 120, "errors_1h": 3}})");
  EXPECT_EQ(msg, want);
  // A zero disk figure must stay a float (0.0) while counts stay integers; the type checks pin
  // what equality alone may not.
  EXPECT_TRUE(msg["metrics"]["disk_free_gb"].is_number_float());
  EXPECT_TRUE(msg["metrics"]["memory_mb"].is_number_integer());
  EXPECT_TRUE(msg["uptime"].is_number_integer());
}

TEST(HeartbeatMessage, LogTextIsTheMapForm) {
  const auto msg = buildHeartbeat("a", WallTime(1'700'000'000s), facts(), figures());
  // Keys print in sorted order, nested objects as map[...], an empty string as nothing after the
  // colon, and 0.0 as 0.
  EXPECT_EQ(mapText(msg),
            "map[active_missions:2 agent_id:a agent_version:v0.4.1 hostname:web-01 ip_address: "
            "metrics:map[cpu_percent:1.5 disk_free_gb:0 errors_1h:3 goroutines:9 logs_sent_1h:120 "
            "memory_mb:17 queue_size:4096] status:active timestamp:2023-11-14T22:13:20Z type:heartbeat uptime:3725]");
  // Shortest digits; exponent form below 1e-4 and from 1e6 on.
  struct Case {
    double x;
    const char* want;
  };
  for (const Case& c : {Case{0.1, "0.1"}, Case{123456.5, "123456.5"}, Case{1e6, "1e+06"},
                        Case{123456789.0, "1.23456789e+08"}, Case{0.0001, "0.0001"}, Case{0.00001, "1e-05"},
                        Case{-2.25, "-2.25"}, Case{1e21, "1e+21"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(mapText(nlohmann::json(c.x)), c.want);
  }
  // Arrays print their items space-separated in brackets, and null prints as <nil>.
  EXPECT_EQ(mapText(nlohmann::json::parse(R"({"l":[1,"x",true,null]})")), "map[l:[1 x true <nil>]]");
}

// Runs heartbeatLoop on its own thread against the fake clock and channel. Tests drive time with
// advance and synchronise on the loop's sleep calls.
class HeartbeatLoopTest : public ::testing::Test {
 protected:
  HeartbeatDeps deps(Duration interval) {
    HeartbeatDeps d;
    d.channel = &channel;
    d.clock = &clock;
    d.systemInfo = facts;
    d.extendedMetrics = figures;
    d.interval = interval;
    return d;
  }
  void start(Duration interval) {
    hb = std::make_unique<Heartbeat>(deps(interval));
    loop = std::thread([this] { hb->heartbeatLoop(ctx, "agent-7"); });
  }
  // Cancel must come before join, because the loop returns only once the context is cancelled. The
  // loop uses hb, the clock and the channel, so these must outlive it.
  void TearDown() override {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }

  FakeClock clock;
  FakeControlChannel channel;
  LogCapture logs;
  Context ctx = Context::withCancel(Context::background());
  std::unique_ptr<Heartbeat> hb;
  std::thread loop;
};

TEST_F(HeartbeatLoopTest, FirstAtOnceWhileDisconnectedThenEveryPeriod) {
  start(15s);
  // The first beat goes out before the first sleep, so one attempt has already been made, and has
  // failed, by the time the loop first sleeps.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_EQ(channel.attempts(), 1);
  EXPECT_TRUE(channel.sent().empty());
  EXPECT_EQ(logs.count("INFO: sendHeartbeat() called for agent agent-7"), 1);
  EXPECT_EQ(logs.count("ERROR: Heartbeat failed: WebSocket not connected"), 1);
  EXPECT_EQ(logs.count("heartbeat error: WebSocket not connected"), 1);
  EXPECT_TRUE(logs.contains("INFO: heartbeatLoop() started for agent agent-7"));

  channel.setConnected(true);
  // At 14 s the loop is still asleep. The second beat comes only at the full 15 s period and is
  // stamped 15 s after the start.
  clock.advance(14s);
  EXPECT_EQ(channel.attempts(), 1);
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  ASSERT_EQ(channel.sent().size(), 1u);
  EXPECT_EQ(channel.sent()[0]["timestamp"], "2023-11-14T22:13:35Z");
  EXPECT_EQ(logs.count("INFO: Heartbeat sent successfully"), 1);
  EXPECT_EQ(logs.count("heartbeat error:"), 1);  // nothing kept or repeated from the failed one
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{15s, 15s}));
}

TEST_F(HeartbeatLoopTest, ASendThatOverrunsLeavesOneTickPending) {
  channel.setConnected(true);
  bool slow = true;
  // std::exchange makes only the first send slow. It moves the clock from 0 to 50 s, past the
  // ticks at 15, 30 and 45 s.
  channel.onSend = [&] {
    if (std::exchange(slow, false)) clock.advance(50s);  // the first send takes over three periods
  };
  start(15s);
  // The pending tick of 45 s is taken at once; the next wait is for the grid point at 60 s.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  // Two sends, not four: the three missed ticks collapse into one.
  EXPECT_EQ(channel.sent().size(), 2u);
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{10s}));
}

TEST_F(HeartbeatLoopTest, ANonPositiveIntervalKeepsTheDefault) {
  // Zero falls back to 60 s, which shows up as the first sleep.
  start(0s);
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{60s}));
}

}  // namespace
}  // namespace zarvo::control
