/*
 * Unit tests for the WebSocket control channel: URL building, the text form of JSON values, the
 * reconnect wait, and a fixture that runs WebSocketChannel::websocketLoop on its own thread
 * against a fake clock, dialer and connection. Tests queue accepted or refused dials on the dialer
 * before start(), and the loop takes them in that order. Time moves only when a test advances the
 * fake clock, so each step waits until the loop has entered a sleep or a read, seen through the
 * clock's sleep history or the connection's read count. stop() cancels the context, joins the loop
 * and destroys the channel, so checks on the fakes after it see their final state.
 */
#include "control/websocket_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fakes/fake_channel_ports.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_websocket.h"
#include "fakes/test_support.h"

namespace zarvo::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeWebSocketConnection;

// The cases show that trailing slashes are trimmed, that a trailing "/api/v1" is dropped only in
// lower case, and that http and https become ws and wss. A given wsBase is used as it stands with
// the path appended, so its own trailing slash stays and yields "//". A URL without a scheme keeps
// only the path.
TEST(WebSocketUrl, DerivedFromApiUrlOrTakenVerbatim) {
  struct Case {
    const char* apiUrl;
    const char* wsBase;
    const char* want;
  } cases[] = {
      {"https://host/api/v1/", "", "wss://host/ws/agents/A"},
      {"http://host:8080/api/v1", "", "ws://host:8080/ws/agents/A"},
      {"https://host/API/V1", "", "wss://host/API/V1/ws/agents/A"},
      {"https://host/api/v1", "wss://other/x/", "wss://other/x//ws/agents/A"},
      {"https://host///", "", "wss://host/ws/agents/A"},
      {"/api/v1", "", "/ws/agents/A"},
  };
  // Streaming apiUrl on failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(webSocketUrl(c.apiUrl, c.wsBase, "A"), c.want) << c.apiUrl;
}

// Whole numbers stay plain at 5 but switch to exponent form at 1000000, as "1e+06". Fractions
// switch at 0.00001 but not at 0.0001. Exponents carry a sign and at least two digits. Null prints
// "<nil>", arrays print as space-separated items in brackets, and objects print as "map[...]" in
// the object's sorted key order.
TEST(ValueText, ScalarsInShortestFormAndContainersInGenericForm) {
  struct Case {
    json v;
    const char* want;
  } cases[] = {
      {"text", "text"},   {true, "true"},          {5, "5"},          {1.5, "1.5"},
      {1000000, "1e+06"}, {0.00001, "1e-05"},      {0.0001, "0.0001"}, {123456.7, "123456.7"},
      {-2.5e-7, "-2.5e-07"}, {1.2345678e20, "1.2345678e+20"}, {nullptr, "<nil>"},
      {json::array({1, "a", false}), "[1 a false]"}, {json{{"b", 2}, {"a", json::array()}}, "map[a:[] b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.v), c.want) << c.v.dump();
}

// The wait starts at 5s and doubles after each failed dial until it stops at 320s, the seventh
// value. After a connection ends, current() reports 10s, which
// AfterAConnectionEndsItWaitsFiveSecondsThenTen shows as the wait after the next failed dial.
TEST(ReconnectWait, DoublesBelowTheCapAndRestartsAfterAConnection) {
  ReconnectWait w;
  std::vector<long> got;
  for (int i = 0; i < 9; ++i) {
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.current()).count());
    w.afterFailedDial();
  }
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 320, 320}));
  w.afterConnectionEnd();
  EXPECT_EQ(w.current(), 10s);
}

// Each test gets a fresh channel whose dependencies are fakes or lambdas over the fields below.
class ChannelTest : public ::testing::Test {
 protected:
  // The key and id are set before build() so the channel reads them from its first dial.
  ChannelTest() {
    apiKey.set("zk-current");
    agentId.set("agent-1");
    build("");
  }
  // A test may call this again to swap in a channel with another ws base, but only before start(),
  // since the loop thread dereferences channel.
  void build(const std::string& wsBase) {
    WebSocketChannelDeps d;
    d.wsBaseUrl = wsBase;
    d.clock = &clock;
    d.dialer = &dialer;
    d.apiKey = &apiKey;
    d.agentId = &agentId;
    d.apiUrl = "https://backend.test/api/v1";
    // fileKey is read at call time, so a test sets it before connecting.
    d.loadAgentToken = [this] { return fileKey; };
    // Counts every config sync and always succeeds.
    d.syncAgentConfig = [this]() -> Expected<void> {
      ++syncs;
      return {};
    };
    // The gate is read on each call, so a test can close it before any message arrives.
    d.isRemoteCommandsEnabled = [this] { return remoteEnabled.load(); };
    // Reports come from the loop thread and the work tasks, hence the mutex that reportList() also
    // takes.
    d.reportAgentError = [this](const std::string& type, const std::string& text) {
      std::lock_guard lock(mu);
      reports.push_back(type + ": " + text);
    };
    d.actions = &actions;
    d.remote = &remote;
    channel = std::make_unique<WebSocketChannel>(std::move(d));
  }
  // Stopping here means a failed ASSERT never leaves the loop thread running against destroyed
  // fakes.
  ~ChannelTest() override { stop(); }

  void start() {
    loop = std::jthread([this] { channel->websocketLoop(ctx, "agent-1"); });
  }
  void stop() {
    // Cancel comes first so that the loop's sleeps and reads return before join. Calling stop
    // twice is harmless because the thread is no longer joinable and reset on an empty pointer
    // does nothing.
    ctx.cancel();
    if (loop.joinable()) loop.join();
    channel.reset();
  }
  // Connects and waits until the status message went out and the loop reads.
  std::shared_ptr<FakeWebSocketConnection> connected() {
    // The accepting dial is queued before start so the first dial gets it. The first read begins
    // only after the status message has been written.
    auto c = dialer.accept();
    start();
    EXPECT_TRUE(c->waitForReads(1));
    return c;
  }
  // Pushes messages and waits until the read loop has dispatched all of them.
  void feed(FakeWebSocketConnection& c, std::initializer_list<std::string> msgs, int readsBefore) {
    for (const auto& m : msgs) c.push(m);
    // The read count already includes the read pending after connect. With readsBefore 1 and three
    // messages, it waits for 4 reads, meaning all three were dispatched and the loop is reading
    // again.
    ASSERT_TRUE(c.waitForReads(readsBefore + static_cast<int>(msgs.size())));
  }
  // Bounded real waits for what the loop does on its own thread.
  static bool waitUntil(const std::function<bool()>& pred) {
    // 500 rounds of 10ms bound each wait to about five seconds of real time, with one last check
    // after.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // real-time: test bound
    }
    return pred();
  }
  // Counting sleeps of one exact length tells a 5s disconnect wait apart from a 10s backoff.
  long sleepsOf(Duration d) {
    auto h = clock.sleepHistory();
    return std::count(h.begin(), h.end(), d);
  }
  std::vector<std::string> reportList() {
    std::lock_guard lock(mu);
    return reports;
  }

  testing::LogCapture log;
  testing::FakeClock clock;
  testing::FakeWebSocketDialer dialer;
  testing::FakeChannelActions actions;
  testing::FakeRemoteWork remote;
  SharedValue<std::string> apiKey;
  SharedValue<std::string> agentId;
  std::string fileKey;
  std::atomic<int> syncs{0};
  std::atomic<bool> remoteEnabled{true};
  std::mutex mu;
  std::vector<std::string> reports;
  // Cancelled only by stop(). It is the parent context the loop runs under.
  Context ctx = Context::withCancel(Context::background());
  std::unique_ptr<WebSocketChannel> channel;
  std::jthread loop;
};

// Each sleep must be seen before the clock is advanced by its length, so that the loop dials again
// and meets the next refusal.
TEST_F(ChannelTest, RefusedDialsWaitLongerEachTimeAndReportAuthFailures) {
  for (int i = 0; i < 8; ++i) dialer.refuse(401);
  start();
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  for (std::size_t i = 1; i < 8; ++i) {
    // Advancing by exactly the last wait ends that sleep and no more.
    clock.advance(clock.sleepHistory().back());
    ASSERT_TRUE(clock.waitForSleepCalls(i + 1));
  }
  std::vector<Duration> want = {5s, 10s, 20s, 40s, 80s, 160s, 320s, 320s};
  EXPECT_EQ(clock.sleepHistory(), want);
  // Each of the eight 401 refusals is reported once.
  EXPECT_EQ(reportList().size(), 8u);
  EXPECT_EQ(reportList().front(), "websocket_auth_failed: Authentication failed with status 401");
  EXPECT_TRUE(log.contains("WebSocket: connection failed: websocket: bad handshake (status 401, retry in 5s)"));
  EXPECT_TRUE(log.contains("WebSocket: authentication failed - check AGENT_TOKEN"));
}

// The DEL byte in the host makes the URL fail to parse, so no dial happens and the wait stays at
// 5s instead of doubling.
TEST_F(ChannelTest, InvalidUrlIsRetriedAfterAWaitThatDoesNotGrow) {
  build("wss://host\x7f/base");
  start();
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(5s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{5s, 5s}));
  EXPECT_TRUE(dialer.dials().empty());
  // The control character is written as an escape, as every one in the plain log.
  EXPECT_TRUE(log.contains(R"(WebSocket: invalid URL wss://host\x7f/base/ws/agents/agent-1: parse )"));
}

TEST_F(ChannelTest, AfterAConnectionEndsItWaitsFiveSecondsThenTen) {
  auto c = dialer.accept();
  // Status 0 with a message stands for a dial that got no HTTP answer; the message is logged
  // verbatim.
  dialer.refuse(0, "dial tcp 127.0.0.1:1: connection refused");
  start();
  ASSERT_TRUE(c->waitForReads(1));
  clock.advance(1h);  // the fake never lets the read deadline pass
  // A break ends the pending read with an error, which ends the connection.
  c->pushBreak();
  ASSERT_TRUE(waitUntil([&] { return sleepsOf(5s) == 1; }));
  clock.advance(5s);
  ASSERT_TRUE(waitUntil([&] { return sleepsOf(10s) == 1; }));
  EXPECT_TRUE(log.contains("WebSocket: disconnected, reconnecting in 5s"));
  EXPECT_TRUE(log.contains("WebSocket: connection failed: dial tcp 127.0.0.1:1: connection refused (retry in 10s)"));
  EXPECT_TRUE(c->closed());
}

// With the current key "enroll_abc", the dial carries the key from loadAgentToken in both auth
// headers and replaces apiKey with it.
TEST_F(ChannelTest, HandshakeCarriesTheKeyFromTheKeyFileWhileTheCurrentOneIsAnEnrollmentToken) {
  apiKey.set("enroll_abc");
  fileKey = "zk-from-file";
  auto c = connected();
  auto dials = dialer.dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].url, "wss://backend.test/ws/agents/agent-1");
  // The handshake is bounded at 10s.
  EXPECT_EQ(dials[0].handshakeTimeout, 10s);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : dials[0].headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"X-Agent-ID", "agent-1"}, {"Authorization", "Bearer zk-from-file"}, {"X-API-Key", "zk-from-file"}}));
  EXPECT_EQ(apiKey.get(), "zk-from-file");
  // The status message, keys sorted, with a line end.
  ASSERT_TRUE(c->waitForWrites(1));
  const std::string status = c->written()[0];
  EXPECT_EQ(status.back(), '\n');
  json s = json::parse(status);
  EXPECT_EQ(s["type"], "status");
  EXPECT_EQ(s["agent_id"], "agent-1");
  EXPECT_EQ(s["status"], "connected");
  EXPECT_EQ(s["message"], "WebSocket connection established");
  // The object starts with "agent_id", which shows the keys are written sorted.
  EXPECT_EQ(status.find("{\"agent_id\":"), 0u);
  // The key never appears in any log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("zk-from-file"), std::string::npos) << line;
}

// The read deadline starts 90s after connect. Each ping records 10s, and a pong at t0+60s moves
// the deadline to t0+60s+90s.
TEST_F(ChannelTest, PingsEveryThirtySecondsAndPongsMoveTheReadDeadline) {
  auto c = connected();
  const MonoTime t0 = clock.monotonicNow();
  ASSERT_EQ(c->deadlines().size(), 1u);
  EXPECT_EQ(c->deadlines()[0], t0 + 90s);
  ASSERT_TRUE(clock.waitForSleepCalls(1));  // only the ping task sleeps
  // At 29s no ping has gone out; at 30s the first one does.
  clock.advance(29s);
  EXPECT_TRUE(c->pings().empty());
  clock.advance(1s);
  // The ping task sleeping again means the ping was sent.
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  clock.advance(30s);
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(c->pings(), (std::vector<Duration>{10s, 10s}));
  c->pong();
  EXPECT_EQ(c->deadlines().back(), t0 + 60s + 90s);
}

// Eleven messages on one connection. The command and playbook results come back from work tasks,
// so their order is not fixed.
TEST_F(ChannelTest, DispatchesEveryIncomingType) {
  remote.commandResult = R"({"request_id":"r1","success":true,"exit_code":0})";
  remote.playbookResult = R"({"execution_id":"e1","status":"completed"})";
  // These errors make both auto_update and api_key_rotation take their failure path, which reports
  // and logs.
  actions.updateError = Error::unavailable("download failed: boom");
  actions.rotationError = Error::unavailable("write key: denied");
  auto c = connected();
  feed(*c,
       {R"({"type":"config_updated"})",
        R"({"type":"remote_command","data":{"request_id":"r1","command":"echo"}})",
        R"({"type":"run_playbook","data":{"playbook":{"id":"p"},"variables":{"n":1000000,"s":"x","b":true}}})",
        R"({"type":"cancel_playbook","data":{"execution_id":"e1"}})",
        R"({"type":"cancel_playbook","data":{"execution_id":7}})",
        R"({"type":"auto_update","data":{"version":"2.0.0","url":"https://x"}})",
        R"({"type":"api_key_rotation","data":{"api_key":"zk-new","version":3,"expires_at":"2027-01-01"}})",
        R"({"type":"api_key_expiration_warning","data":{"days_remaining":6.6,"expires_at":"2027-01-01"}})",
        R"({"type":"heartbeat"})", R"({"data":1})", R"({"type":5})"},
       1);
  // Status, the command response and the playbook result, on the connection they came on.
  ASSERT_TRUE(c->waitForWrites(3));
  stop();  // ends the loop and joins the work tasks
  EXPECT_EQ(syncs.load(), 1);
  auto w = c->written();
  // The first write is always the status message; sorting the rest fixes the order of the two
  // results.
  std::sort(w.begin() + 1, w.end());
  EXPECT_EQ(w[1], "{\"data\":{\"execution_id\":\"e1\",\"status\":\"completed\"},\"type\":\"playbook_result\"}\n");
  EXPECT_EQ(w[2],
            "{\"data\":{\"request_id\":\"r1\",\"success\":true,\"exit_code\":0},\"type\":\"remote_command_response\"}\n");
  ASSERT_EQ(remote.variables.size(), 1u);
  // Variable values go through valueText, so 1000000 arrives as "1e+06" and true as "true".
  EXPECT_EQ(remote.variables[0], (std::map<std::string, std::string>{{"b", "true"}, {"n", "1e+06"}, {"s", "x"}}));
  EXPECT_EQ(remote.playbooks[0], json({{"id", "p"}}));
  // The cancel with a numeric execution_id is logged as received (two receipts at the end) but is
  // not forwarded.
  EXPECT_EQ(remote.cancels, std::vector<std::string>{"e1"});
  // An update reports in_progress first, then failed with the error text.
  EXPECT_EQ(actions.statuses, (std::vector<std::string>{"in_progress|2.0.0|Download and installation started",
                                                        "failed|2.0.0|download failed: boom"}));
  EXPECT_EQ(actions.rotations, std::vector<std::string>{"zk-new"});
  auto r = reportList();
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"api_key_rotation_failed: write key: denied",
                                         "auto_update_failed: download failed: boom"}));
  // The warning's 6.6 days is logged as 7. Messages without a string type are logged in valueText
  // form.
  for (const char* line : {"WebSocket: config update notification received, syncing...",
                           "WebSocket: config synced successfully", "WebSocket: cancel playbook e1: true",
                           "WebSocket: installing update to version 2.0.0",
                           "WebSocket: auto-update failed: download failed: boom",
                           "WebSocket: rotating API key to version 3 (expires: 2027-01-01)",
                           "WebSocket: API key rotation failed: write key: denied",
                           "WARNING: API key expires in 7 days (2027-01-01) - will be rotated automatically",
                           "WebSocket: unknown message type: heartbeat",
                           "WebSocket: received message without type: map[data:1]",
                           "WebSocket: received message without type: map[type:5]"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_EQ(log.count("WebSocket: cancel playbook received"), 2);
  EXPECT_EQ(dialer.dials().size(), 1u);  // one connection carried it all
}

// With the gate closed, a remote command is answered with an error response and never reaches
// remote.
TEST_F(ChannelTest, RemoteCommandIsRefusedWhileTheGateIsClosed) {
  remoteEnabled = false;
  auto c = connected();
  feed(*c, {R"({"type":"remote_command","data":{"request_id":"r1","command":"echo"}})"}, 1);
  ASSERT_TRUE(c->waitForWrites(2));
  EXPECT_EQ(c->written()[1],
            "{\"data\":{\"error\":\"remote commands not enabled by mission config\"},\"type\":\"remote_command_response\"}\n");
  stop();
  EXPECT_TRUE(remote.commands.empty());
  EXPECT_TRUE(log.contains("WebSocket: remote commands not enabled, ignoring"));
}

// Wrong-typed or missing data and a non-string api_key are dropped, and none of these messages
// ends the connection (one dial). syncs at 1 shows that the config_updated followed by trailing
// text was still acted on.
TEST_F(ChannelTest, FieldsOfTheWrongTypeAreDroppedOnTheSameConnection) {
  auto c = connected();
  feed(*c,
       {R"({"type":"remote_command","data":"x"})", R"({"type":"run_playbook","data":[1]})",
        R"({"type":"auto_update"})", R"({"type":"api_key_rotation","data":{"api_key":5}})",
        R"({"type":"api_key_expiration_warning","data":null})", R"({"type":"config_updated"} trailing)", "null"},
       1);
  stop();
  EXPECT_TRUE(remote.commands.empty());
  EXPECT_TRUE(remote.playbooks.empty());
  EXPECT_TRUE(actions.statuses.empty());
  EXPECT_TRUE(actions.rotations.empty());
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_FALSE(log.contains("WebSocket: installing update"));
  EXPECT_EQ(dialer.dials().size(), 1u);
}

// Each of these five ends its connection with a logged read error, after which the loop waits 5s
// and dials again.
TEST_F(ChannelTest, MessageThatIsNotAJsonObjectEndsTheConnection) {
  const std::vector<std::string> bad = {"not json", "[1,2]", "\"text\"", "", "{\"type\":"};
  std::vector<std::shared_ptr<FakeWebSocketConnection>> conns;
  // One more connection than bad messages, so the last reconnect has somewhere to land.
  for (std::size_t i = 0; i <= bad.size(); ++i) conns.push_back(dialer.accept());
  start();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    ASSERT_TRUE(conns[i]->waitForReads(1));
    conns[i]->push(bad[i]);
    // After the i-th bad message there are i+1 sleeps of 5s.
    ASSERT_TRUE(waitUntil([&] { return sleepsOf(5s) == static_cast<long>(i + 1); }));
    EXPECT_TRUE(conns[i]->closed());
    clock.advance(5s);
  }
  ASSERT_TRUE(conns.back()->waitForReads(1));
  EXPECT_EQ(log.count("WebSocket: read error: "), static_cast<int>(bad.size()));
}

TEST_F(ChannelTest, DeepOrNonUtf8MessagesAreDroppedAndTheConnectionStays) {
  // 40,000 levels in 80 KB: walking it by recursion, as copies and the text form do, overflows
  // the stack (a Windows thread's sooner).
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "[";
  for (int i = 0; i < 40000; ++i) deep += "]";
  const std::string deepCommand = R"({"type":"remote_command","data":{"args":)" + deep + "}}";
  // 40,000 unclosed braces, logged as 40000 bytes, are dropped for depth like the well-formed deep
  // command.
  const std::string deepUntyped = std::string(40000, '{');
  // The outer object plus 63 arrays is exactly 64 levels, so this message is accepted and synced.
  std::string atTheLimit = R"({"type":"config_updated","data":)";
  for (int i = 0; i < 63; ++i) atTheLimit += "[";
  for (int i = 0; i < 63; ++i) atTheLimit += "]";
  atTheLimit += "}";
  auto c = connected();
  feed(*c,
       {deepCommand, deepUntyped, "{\"type\":\"config_updated\",\"x\":\"\xff\xfe\"}", "\xc3(", atTheLimit,
        R"({"type":"config_updated"})"},
       1);
  EXPECT_EQ(log.count("WebSocket: read error: "), 0);
  stop();
  EXPECT_TRUE(remote.commands.empty());
  EXPECT_EQ(syncs.load(), 2);  // the message at the limit and the last one
  // 80042 is the command's 40-byte prefix, plus 80,000 brackets, plus the closing "}}".
  EXPECT_TRUE(log.contains("WebSocket: dropped a message of 80042 bytes: nested deeper than 64 levels"));
  EXPECT_TRUE(log.contains("WebSocket: dropped a message of 40000 bytes: nested deeper than 64 levels"));
  EXPECT_EQ(log.count(": not valid UTF-8"), 2);
  EXPECT_EQ(dialer.dials().size(), 1u);
}

// Sends fail before any connection and during the wait after one. closeCurrentConnection ends the
// read like a disconnect, followed by the usual 5s wait.
TEST_F(ChannelTest, SendsFailWhileDisconnectedAndKeyRotationCloseEndsTheRead) {
  auto r = channel->sendWebSocketMessage(json{{"type", "heartbeat"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WebSocket not connected");
  auto c = connected();
  // Queued now so that the reconnect after the close finds it.
  auto second = dialer.accept();
  ASSERT_TRUE(channel->sendWebSocketMessage(json{{"type", "metrics"}, {"queue_size", 1}}));
  ASSERT_TRUE(c->waitForWrites(2));
  EXPECT_EQ(c->written()[1], "{\"queue_size\":1,\"type\":\"metrics\"}\n");
  channel->closeCurrentConnection();
  ASSERT_TRUE(waitUntil([&] { return sleepsOf(5s) == 1; }));
  EXPECT_FALSE(channel->sendWebSocketMessage(json{{"type", "metrics"}}));
  clock.advance(5s);
  ASSERT_TRUE(second->waitForReads(1));
  EXPECT_TRUE(channel->sendWebSocketMessage(json{{"type", "metrics"}}));
}

}  // namespace
}  // namespace zarvo::control
