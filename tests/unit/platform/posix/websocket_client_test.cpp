// The Beast WebSocket client against the development backend over real wss on 127.0.0.1, its
// private CA trusted as the control channel trusts it.
#include "platform/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "unit/platform/posix/dev_backend_process.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The key the backend is started with; a dial with any other key is refused with status 401.
constexpr const char* kKey = "zk-ws-client-test";

class WebSocketClientTest : public ::testing::Test {
 protected:
  // One backend process and its folder serve every test in the suite. They live on the heap so
  // TearDownTestSuite can delete them in a set order.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    backend_ = new testing::DevBackendProcess(dir_->file("backend"), {"--api-key", kKey});
    std::string why;
    // A failed start is kept in why_, and SetUp reports that reason on each test.
    ready_ = backend_->waitReady(why);
    if (!ready_) why_ = why;
  }
  static void TearDownTestSuite() {
    // The backend goes first, before the folder that was given to it for its files.
    delete backend_;
    delete dir_;
  }
  // Each test gets a fresh admin client and clears the backend's message log, so counts such as
  // one heartbeat cover only that test.
  void SetUp() override {
    ASSERT_TRUE(ready_) << why_;
    HttpClientConfig c;
    admin_ = newHTTPClient(c);
    (void)adminCall("DELETE", "/ws/messages", "");
  }

  // On a transport failure this returns an object with an "error" key. On an unparsable body it
  // returns a discarded value, since parse is told not to throw, so callers' checks fail instead
  // of throwing.
  json adminCall(const std::string& method, const std::string& path, const std::string& body) {
    auto r = admin_->send(Context::background(),
                          HttpRequest{method,
                                      backend_->adminUrl() + path,
                                      {{"Content-Type", "application/json"}, {"X-Admin-Token", backend_->adminToken()}},
                                      body});
    if (!r) return json{{"error", r.error().text()}};
    return json::parse(r->body, nullptr, false);
  }

  // Builds dial options for agent a1 with the key in both Authorization and X-API-Key; passing
  // another key gives the refused dial.
  WebSocketDialOptions options(const std::string& key = kKey) {
    WebSocketDialOptions o;
    o.url = backend_->info().value("ws_base_url", "") + "/ws/agents/a1";
    o.headers = {{"X-Agent-ID", "a1"}, {"Authorization", "Bearer " + key}, {"X-API-Key", key}};
    return o;
  }
  // The dialer trusts the backend's private CA file through webSocketRoots. The clock passed in is
  // the one read and handshake deadlines are measured on.
  std::unique_ptr<WebSocketDialer> dialer(Clock& clock) {
    return newWebSocketDialer(clock, webSocketRoots(backend_->caFile(), ""));
  }

  static testing::TempDir* dir_;
  static testing::DevBackendProcess* backend_;
  static bool ready_;
  static std::string why_;
  std::shared_ptr<HttpClient> admin_;
};

testing::TempDir* WebSocketClientTest::dir_ = nullptr;
testing::DevBackendProcess* WebSocketClientTest::backend_ = nullptr;
bool WebSocketClientTest::ready_ = false;
std::string WebSocketClientTest::why_;

TEST_F(WebSocketClientTest, CarriesMessagesBothWaysAndSeesPongs) {
  auto d = dialer(realClock());
  auto conn = d->dial(Context::background(), options());
  ASSERT_TRUE(conn) << conn.error().error.text();
  auto& c = **conn;
  std::promise<void> ponged;
  // The handler may run more than once, and call_once keeps set_value from being called a second
  // time, which would throw.
  c.setPongHandler([&ponged, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { ponged.set_value(); });
  });
  ASSERT_TRUE(c.writeText("{\"type\":\"heartbeat\"}\n"));
  auto hs = adminCall("GET", "/ws/connections", "");
  // The backend sees one connection, and it carries the Authorization header exactly as sent.
  ASSERT_EQ(hs["count"], 1) << hs.dump();
  EXPECT_EQ(hs["connections"][0]["headers"]["Authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(adminCall("POST", "/ws/send", R"({"message":{"type":"config_updated"}})")["sent"], 1);
  // A binary frame comes back from read() as the same bytes, just like a text frame.
  EXPECT_EQ(adminCall("POST", "/ws/send", R"({"raw":"{\"type\":\"b\"}","binary":true})")["sent"], 1);
  auto text = c.read();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(json::parse(*text), json({{"type", "config_updated"}}));
  auto binary = c.read();
  ASSERT_TRUE(binary) << binary.error().text();
  EXPECT_EQ(*binary, "{\"type\":\"b\"}");
  // A pong is handled only while something reads, so a message is pushed from another thread to
  // end the next read.
  ASSERT_TRUE(c.ping(10s));
  // The pong arrives on the reader's path.
  std::thread pusher([&] { (void)adminCall("POST", "/ws/send", R"({"raw":"after"})"); });
  auto after = c.read();
  pusher.join();
  ASSERT_TRUE(after);
  // wait_for(0s) only checks: the pong must have been handled by the time read returned "after".
  EXPECT_EQ(ponged.get_future().wait_for(0s), std::future_status::ready);  // real-time: already set
  auto msgs = adminCall("GET", "/ws/messages?type=heartbeat", "");
  ASSERT_EQ(msgs["count"], 1);
  EXPECT_EQ(msgs["messages"][0]["raw"], "{\"type\":\"heartbeat\"}\n");
}

TEST_F(WebSocketClientTest, ATextMessageThatIsNotUtf8IsReadAsItCameAndTheConnectionStays) {
  auto d = dialer(realClock());
  auto conn = d->dial(Context::background(), options());
  ASSERT_TRUE(conn) << conn.error().error.text();
  auto& c = **conn;
  // "{\"x\":\"\xff\"}" and a long one past the two-byte length form, then a good message.
  EXPECT_EQ(adminCall("POST", "/ws/send", R"({"raw_base64":"eyJ4IjoiLyJ9"})")["sent"], 1);
  // A text frame with a byte that is not valid UTF-8 is handed back as it came, and the connection
  // is not closed.
  const std::string bad = "{\"x\":\"\xff\"}";
  EXPECT_EQ(adminCall("POST", "/ws/send", json{{"raw_base64", base64Encode(bad)}}.dump())["sent"], 1);
  // 70000 is more than 65535, the most the two-byte length form holds; the message ends in bytes
  // that are not valid UTF-8.
  const std::string longBad = std::string(70000, 'a') + "\xc3(";
  EXPECT_EQ(adminCall("POST", "/ws/send", json{{"raw_base64", base64Encode(longBad)}}.dump())["sent"], 1);
  EXPECT_EQ(adminCall("POST", "/ws/send", R"({"message":{"type":"config_updated"}})")["sent"], 1);
  auto first = c.read();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "{\"x\":\"/\"}");
  auto second = c.read();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, bad);
  auto third = c.read();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(*third, longBad);
  // The good message after the bad ones still arrives, and writing still works, so the connection
  // survived them.
  auto good = c.read();
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(json::parse(*good), json({{"type", "config_updated"}}));
  EXPECT_TRUE(c.writeText("{\"type\":\"heartbeat\"}\n"));
}

TEST_F(WebSocketClientTest, RefusalsCarryTheirStatusAndAnUntrustedServerFails) {
  auto d = dialer(realClock());
  auto refused = d->dial(Context::background(), options("zk-unknown"));
  ASSERT_FALSE(refused);
  // A handshake refused by the server reports the HTTP status it answered with.
  EXPECT_EQ(refused.error().status, 401);

  // Without the private CA the server's certificate is not trusted.
  auto platformOnly = newWebSocketDialer(realClock(), nullptr);
  auto untrusted = platformOnly->dial(Context::background(), options());
  ASSERT_FALSE(untrusted);
  // Status 0 marks a failure before any HTTP answer, and the error text names tls.
  EXPECT_EQ(untrusted.error().status, 0);
  EXPECT_NE(untrusted.error().error.text().find("tls"), std::string::npos) << untrusted.error().error.text();

  auto o = options();
  // A header value containing CR LF is rejected with InvalidArgument rather than being sent as an
  // extra header line.
  o.headers.push_back({"X-Extra", "a\r\nInjected: 1"});
  auto injected = d->dial(Context::background(), o);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().error.isInvalidArgument());
}

TEST_F(WebSocketClientTest, ReadDeadlineOnTheInjectedClockEndsASilentConnection) {
  testing::FakeClock clock;
  auto d = dialer(clock);
  auto conn = d->dial(Context::background(), options());
  ASSERT_TRUE(conn) << conn.error().error.text();
  auto& c = **conn;
  (void)adminCall("POST", "/ws/pings", R"({"answer":false})");
  // The deadline is 90 s on the fake clock, so only clock.advance can reach it.
  c.setReadDeadline(clock.monotonicNow() + 90s);
  ASSERT_TRUE(c.ping(10s));
  auto pending = std::async(std::launch::async, [&] { return c.read(); });
  // 89 s of fake time leaves the read blocked; the 50 ms wait is real time and only shows that it
  // has not ended.
  clock.advance(89s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);  // real-time: still blocked
  // The last second reaches the deadline exactly, and the blocked read ends with "i/o timeout".
  clock.advance(1s);
  auto r = pending.get();
  (void)adminCall("POST", "/ws/pings", R"({"answer":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
  // After the deadline fires, writes fail too.
  EXPECT_FALSE(c.writeText("x"));  // a stuck writer is released too
}

TEST_F(WebSocketClientTest, WriterBlockedByAPeerThatStopsReadingIsReleasedByTheReadDeadline) {
  testing::FakeClock clock;
  auto d = dialer(clock);
  auto conn = d->dial(Context::background(), options());
  ASSERT_TRUE(conn) << conn.error().error.text();
  auto& c = **conn;
  // The backend stops reading from this single connection, so the client's writes fill the socket
  // buffers.
  ASSERT_EQ(adminCall("POST", "/ws/reading", R"({"read":false})")["connections"], 1);
  c.setReadDeadline(clock.monotonicNow() + 90s);
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    // 256 chunks of 1 MiB, 256 MiB in all, is far more than the buffers hold, so the writer blocks
    // before finishing.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      if (auto r = c.writeText(chunk); !r) return r;
      ++written;
    }
    return Expected<void>{};
  });
  // Wait (for real, bounded) until the socket buffers are full and the writer is stuck.
  int last = -1;
  // The loop stops once written stays unchanged across 100 ms, or after 100 rounds, about 10 s.
  for (int i = 0; i < 100 && written.load() != last; ++i) {
    last = written.load();
    std::this_thread::sleep_for(100ms);  // real-time: let the buffers fill
  }
  EXPECT_LT(written.load(), 256);
  // Only a read deadline was set, yet passing it ends the blocked write with "i/o timeout".
  clock.advance(90s);
  auto r = writer.get();
  (void)adminCall("POST", "/ws/reading", R"({"read":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
}

TEST_F(WebSocketClientTest, HandshakeLimitOnTheInjectedClockEndsADialThatGetsNoAnswer) {
  // A listener that never accepts: the TCP connection completes in its backlog, and the
  // upgrade request is never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With backlog 4 the kernel completes the TCP handshake itself, though accept is never called.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The socket was bound to port 0, so getsockname reads back the port the kernel chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testing::FakeClock clock;
  auto d = dialer(clock);
  auto o = options();
  // Plain ws with no TLS, so the dial waits only for the upgrade answer that never comes.
  o.url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws/agents/a1";
  auto pending = std::async(std::launch::async, [&] { return d->dial(Context::background(), o); });
  // The limit is armed when the dial starts, which this thread cannot see: step the clock until
  // the dial ends. It may not end before 10 s of clock time have passed.
  int seconds = 0;
  // Each round waits up to 20 ms of real time, then advances the fake clock 1 s, for at most 40 s
  // of fake time.
  while (seconds < 40 && pending.wait_for(20ms) != std::future_status::ready) {  // real-time: step pacing
    clock.advance(1s);
    ++seconds;
  }
  // The handshake limit is at least 10 s of fake time; fewer steps would mean the dial ended too
  // early.
  EXPECT_GE(seconds, 10);
  EXPECT_LT(seconds, 40);
  auto r = pending.get();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 0);
  // Status is 0 because no HTTP answer came, and the text prefixes the timeout with "dial".
  EXPECT_EQ(r.error().error.text(), "dial: i/o timeout");
}

TEST_F(WebSocketClientTest, OversizedMessageAndCloseFromAnotherThreadFailTheRead) {
  auto d = dialer(realClock());
  auto o = options();
  // A 1024-byte read limit, so the 2000-byte message below fails the read with the limit error.
  o.readLimit = 1024;
  auto conn = d->dial(Context::background(), o);
  ASSERT_TRUE(conn) << conn.error().error.text();
  const std::string big(2000, 'x');
  (void)adminCall("POST", "/ws/send", json{{"raw", big}}.dump());
  auto r = (*conn)->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "websocket: read limit exceeded");

  auto second = d->dial(Context::background(), options());
  ASSERT_TRUE(second);
  // The read blocks on another thread until close() from this thread makes it fail.
  auto pending = std::async(std::launch::async, [&] { return (*second)->read(); });
  (*second)->close();
  EXPECT_FALSE(pending.get());
}

}  // namespace
}  // namespace zarvo::platform
