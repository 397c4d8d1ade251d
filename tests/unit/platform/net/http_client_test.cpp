// The Beast client over plain HTTP: framing, connection reuse, the overall deadline on the fake
// clock, cancellation, and requests that must never reach the wire.
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::ServerAction;
using testing::sizedResponse;

// Each test gets its own FakeClock. client() builds a Beast client on that clock with a 15 s
// overall limit; the deadline tests advance the clock 14 s and then 1 s against this value.
class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client() {
    net::BeastClientOptions o;
    o.clock = &clock;
    o.timeout = 15s;
    // Every call makes a new client, so connection reuse is only ever checked within one returned
    // client.
    return net::newBeastHttpClient(o);
  }

  static HttpRequest post(const std::string& url, std::string body) {
    // This is the JSON POST with an API key header that most tests send.
    return HttpRequest{"POST", url, {{"Content-Type", "application/json"}, {"X-API-Key", "zk-abc"}}, std::move(body)};
  }

  FakeClock clock;
};

// In "until close" the body ends when the server closes. In "after 100 continue" the interim 100
// response is skipped and the final 200 is read.
TEST_F(HttpClientTest, ResponseBodiesInEveryFraming) {
  struct Case {
    const char* name;
    std::string raw;
    bool closeAfter;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"sized", sizedResponse(201, "{\"id\":\"a\"}", "X-Thing: 1\r\n"), false, 201, "{\"id\":\"a\"}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", false, 200,
       "abcdefg"},
      {"until close", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nbroken backend", true, 500, "broken backend"},
      {"empty 204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"after 100 continue", "HTTP/1.1 100 Continue\r\n\r\n" + sizedResponse(200, "ok"), false, 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server, so no connection carries over; the handler returns the raw
    // reply bytes and whether to close afterwards.
    HttpTestServer server([&](const ReceivedRequest&) { return ServerAction{c.raw, c.closeAfter}; });
    auto r = client()->send(Context::background(), post(server.url("/api/v1/ingest/enroll"), "{\"token\":\"t\"}"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// With truncateBody the body is cut at maxBodyBytes and the send succeeds; without it the send
// fails. A sized body is refused from its length before any body is read. A chunked one is refused
// once the running total passes the limit: 4 + 3 = 7 > 6. A body exactly at the limit is neither
// cut nor refused.
TEST_F(HttpClientTest, BodiesStopAtTheirLimitCutOrRefused) {
  const std::string big(300000, 'b');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    bool closeAfter;
    std::uint64_t limit;
    bool truncate;
    std::string body;   // when it succeeds
    std::string error;  // else
  };
  const std::vector<Case> cases = {
      {"sized, cut", sizedResponse(200, big), false, 32768, true, big.substr(0, 32768), ""},
      {"chunked, cut inside a chunk", chunked, false, 5, true, "abcde", ""},
      {"until close, cut", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true, 70000, true, big.substr(0, 70000),
       ""},
      {"exactly the limit", sizedResponse(200, "abcd"), false, 4, false, "abcd", ""},
      {"sized, refused before the body", sizedResponse(200, big), false, 1000, false, "",
       "response body larger than 1000 bytes"},
      {"chunked, refused on the way", chunked, false, 6, false, "", "response body larger than 6 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ReceivedRequest&) { return ServerAction{c.raw, c.closeAfter}; });
    auto cl = client();
    HttpRequest req{"GET", server.url("/big"), {}, ""};
    req.maxBodyBytes = c.limit;
    req.truncateBody = c.truncate;
    auto r = cl->send(Context::background(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r);
      // Error texts have the form of the capitalised method, the quoted URL, ": " and then the
      // cause.
      EXPECT_EQ(r.error().text(), "Get \"" + server.url("/big") + "\": " + c.error);
    }
    // A cut or refused body leaves its connection unread: it is never used again.
    ASSERT_TRUE(cl->send(Context::background(), HttpRequest{"GET", server.url("/next"), {}, ""}));
    // Only "exactly the limit" has body "abcd" and reads its response to the end, so /next reuses
    // that connection. Every other case leaves bytes unread or was closed, and needs a second
    // connection.
    EXPECT_EQ(server.connections(), c.body == "abcd" ? 1 : 2);
  }
}

// With bodySink set, each piece goes to the sink together with the status, and r->body stays
// empty. A sink error ends the request, keeps its error code and gets the method and URL prefix.
TEST_F(HttpClientTest, ASinkTakesTheBodyInPiecesAndCanEndTheRequest) {
  const std::string big(1'000'000, 'x');
  HttpTestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/missing") return ServerAction{sizedResponse(404, "no such file")};
    return ServerAction{sizedResponse(200, big)};
  });
  auto cl = client();
  std::string got;
  std::size_t pieces = 0;
  std::vector<int> statuses;
  HttpRequest req{"GET", server.url("/file"), {}, ""};
  // The 2,000,000-byte limit is above the 1,000,000-byte body, so the body is neither cut nor
  // refused.
  req.maxBodyBytes = 2'000'000;
  req.bodySink = [&](int status, std::string_view piece) -> Expected<void> {
    statuses.push_back(status);
    got.append(piece);
    ++pieces;
    return {};
  };
  auto r = cl->send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, big);
  EXPECT_TRUE(r->body.empty());
  // This requires at least 1,000,000 / 65,536 = 15 calls (integer division), so the body cannot
  // arrive in one piece.
  EXPECT_GE(pieces, big.size() / (64 * 1024));
  EXPECT_EQ(statuses.front(), 200);

  got.clear();
  statuses.clear();
  req.url = server.url("/missing");
  // A 404 body still goes to the sink, and the send itself succeeds.
  ASSERT_TRUE(cl->send(Context::background(), req));
  EXPECT_EQ(got, "no such file");
  EXPECT_EQ(statuses, std::vector<int>{404});

  req.url = server.url("/file");
  req.bodySink = [&](int, std::string_view) -> Expected<void> { return fail(Error::dataLoss("disk full")); };
  auto stopped = cl->send(Context::background(), req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Get \"" + server.url("/file") + "\": disk full");
  EXPECT_EQ(stopped.error().code(), ErrorCode::DataLoss);
}

// The fragment "#frag" is dropped from the target and Host carries the port. A POST gets a
// Content-Length; a GET with an empty body sends none (the lookup returns "" when the header is
// absent).
TEST_F(HttpClientTest, RequestCarriesMethodTargetHeadersAndBody) {
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "", "X-Reply: yes\r\n")}; });
  auto c = client();
  auto r = c->send(Context::background(), post(server.url("/api/v1/ingest/a-1/logs?x=1#frag"), "[{}]"));
  ASSERT_TRUE(r) << r.error().text();
  // The lookup is case-insensitive: the server sent X-Reply.
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto g = c->send(Context::background(), HttpRequest{"GET", server.url(), {}, ""});
  ASSERT_TRUE(g);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/ingest/a-1/logs?x=1");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "zk-abc");
  EXPECT_EQ(reqs[0].header("Content-Length"), "4");
  EXPECT_EQ(reqs[0].body, "[{}]");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("Content-Length"), "");
}

TEST_F(HttpClientTest, KeepAliveConnectionIsReusedAndAClosedOneIsReplaced) {
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "ok")}; });
  auto c = client();
  // Three sends on one client share a single connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->send(Context::background(), post(server.url(), "x")));
  EXPECT_EQ(server.connections(), 1);

  // The server's idle time-out closes the kept connection: the next request goes on a fresh
  // one without an error, and the server sees it exactly once.
  server.closeIdleConnections();
  auto r = c->send(Context::background(), post(server.url(), "after close"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.connections(), 2);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body, "after close");
  // The fourth request appears once, on the second connection only.
  EXPECT_EQ(reqs[3].connection, 2);
}

TEST_F(HttpClientTest, RequestThatReachedTheServerIsNeverSentTwice) {
  // The second request on the kept connection is read by the server, which then drops the
  // connection without an answer: the client reports the failure and does not resend.
  HttpTestServer server([](const ReceivedRequest& r) {
    // indexOnConnection 1 is the first request on a connection. Any later one gets no bytes and a
    // close.
    if (r.indexOnConnection == 1) return ServerAction{sizedResponse(200, "ok")};
    return ServerAction{"", true};
  });
  auto c = client();
  ASSERT_TRUE(c->send(Context::background(), post(server.url(), "first")));
  auto r = c->send(Context::background(), post(server.url(), "second"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isUnavailable());
  // An answer cut off by a closed connection reads as EOF and is classed as unavailable.
  EXPECT_EQ(r.error().text(), "Post \"" + server.url() + "\": EOF");
  EXPECT_EQ(server.requests().size(), 2u);
  // One connection in all: the client never redialled to retry the request.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, ConnectionWithAnAnswerToCloseIsNotKept) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "ok", "Connection: close\r\n"), true}; });
  auto c = client();
  ASSERT_TRUE(c->send(Context::background(), post(server.url(), "a")));
  ASSERT_TRUE(c->send(Context::background(), post(server.url(), "b")));
  EXPECT_EQ(server.connections(), 2);
}

#ifndef _WIN32
// TCP_NODELAY of this process's sockets connected to port: the client's ends of its connections.
std::vector<int> noDelayOfSocketsTo(int port) {
  std::vector<int> flags;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return flags;
  // The loop walks this process's open descriptors. "." and ".." parse as 0 and are skipped with
  // the standard streams by fd <= 2.
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for descriptors that are not connected sockets; only IPv4 peers are kept.
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) {
      continue;
    }
    // Only sockets whose peer is the server's port count; a socket the server accepted has the
    // client's port as its peer.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = 0;
    socklen_t onLen = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLen) == 0) flags.push_back(on);
  }
  ::closedir(d);
  return flags;
}

TEST_F(HttpClientTest, KeptConnectionSendsWithoutWaitingForAcks) {
  // A request written in pieces (TLS writes one record at a time) must not hold its last piece
  // back until the server acknowledges the others: that cost a delayed ACK per batch.
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "ok")}; });
  auto c = client();
  ASSERT_TRUE(c->send(Context::background(), post(server.url(), std::string(100000, 'x'))));
  // Exactly one client socket is expected, and it must have TCP_NODELAY set.
  EXPECT_EQ(noDelayOfSocketsTo(server.port()), std::vector<int>{1});
}
#endif

// In both cases the server writes raw and then stalls (the third ServerAction field). At 14 s the
// send still waits; at 15 s the limit set in client() ends it. The half-body case fails at the
// same total, so the limit spans headers and body together.
TEST_F(HttpClientTest, OverallLimitCoversHeadersAndBody) {
  struct Case {
    const char* name;
    std::string raw;  // written before the server stalls
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no answer", "", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ReceivedRequest&) { return ServerAction{c.raw, false, true}; });
    auto cl = client();
    auto result = std::async(std::launch::async, [&] { return cl->send(Context::background(), post(server.url(), "x")); });
    ASSERT_TRUE(server.waitForRequests(1));
    clock.advance(14s);
    // This real 50 ms wait only shows that no result came at 14 s.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // real-time: bounded test wait
    clock.advance(1s);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isDeadlineExceeded());
    EXPECT_EQ(r.error().text(), "Post \"" + server.url() + "\": " + c.text);
  }
}

TEST_F(HttpClientTest, CancelledContextEndsTheExchange) {
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{"", false, true}; });
  auto c = client();
  // The context is captured by reference in the async call, so cancel() here reaches the running
  // send.
  const Context ctx = Context::withCancel(Context::background());
  auto result = std::async(std::launch::async, [&] { return c->send(ctx, post(server.url(), "x")); });
  ASSERT_TRUE(server.waitForRequests(1));
  ctx.cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled());

  // An already cancelled context sends nothing.
  auto again = c->send(ctx, post(server.url(), "y"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isCancelled());
  // The request count stays at 1: the send on the already cancelled context never reached the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The four cases are a header value with CR LF, a header name with a space, a non-HTTP scheme, and
// a URL with no scheme (empty scheme). All are invalid arguments, and the server gets zero
// connections.
TEST_F(HttpClientTest, RequestsThatCannotBeBuiltNeverReachTheWire) {
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "")}; });
  auto c = client();
  struct Case {
    HttpRequest req;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"POST", server.url(), {{"X-API-Key", "zk-a\r\nX-Evil: 1"}}, ""},
       "Post \"" + server.url() + "\": net/http: invalid header field value for \"X-API-Key\""},
      {{"POST", server.url(), {{"Bad Name", "v"}}, ""},
       "Post \"" + server.url() + "\": net/http: invalid header field name \"Bad Name\""},
      {{"POST", "ftp://127.0.0.1/x", {}, ""}, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{"GET", "127.0.0.1/x", {}, ""}, "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
  };
  for (const auto& cs : cases) {
    auto r = c->send(Context::background(), cs.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isInvalidArgument());
    EXPECT_EQ(r.error().text(), cs.text);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnoredAndRefusalIsReported) {
  // A proxy on a closed port would make every request fail if it were consulted.
  ScopedEnv a("http_proxy", "http://127.0.0.1:9");
  ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv d("ALL_PROXY", "http://127.0.0.1:9");
  HttpTestServer server([](const ReceivedRequest&) { return ServerAction{sizedResponse(200, "direct")}; });
  auto c = client();
  auto r = c->send(Context::background(), post(server.url(), "x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");

  // The same closed port dialled directly gives connection refused, classed as unavailable. Only
  // the "dial tcp" prefix is checked, since the rest of the message comes from the OS.
  const std::string closed = "http://127.0.0.1:9/x";
  auto refused = c->send(Context::background(), post(closed, "x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isUnavailable());
  EXPECT_TRUE(refused.error().text().starts_with("Post \"" + closed + "\": dial tcp 127.0.0.1:9: "))
      << refused.error().text();
}

// Scheme and host are lower-cased and the default ports are 443 and 80. An empty path becomes "/"
// and the fragment and userinfo are dropped. The query is kept even without a path, brackets come
// off an IPv6 host, and space and non-ASCII characters are percent-encoded byte by byte (é as
// %C3%A9).
TEST(HttpUrlTest, Table) {
  struct Case {
    std::string url;
    std::string scheme, host, target;
    int port;
  };
  const std::vector<Case> ok = {
      {"HTTPS://Example.COM/api/v1", "https", "example.com", "/api/v1", 443},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "/", 8080},
      {"https://[::1]:9443/a?b=c#d", "https", "::1", "/a?b=c", 9443},
      {"https://user:pw@host?q", "https", "host", "/?q", 443},
      {"http://h/a b/é", "http", "h", "/a%20b/%C3%A9", 80},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.url);
    auto u = parseHttpUrl(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->port, c.port);
  }
  // These are rejected: an empty scheme, an empty host, a port over 65535, a non-numeric port, a
  // control character in the path, and a scheme other than http or https.
  for (const std::string bad : {"://x", "https://", "http://h:99999/", "http://h:8a/", "http://h/\n", "mailto:x"}) {
    SCOPED_TRACE(bad);
    auto u = parseHttpUrl(bad);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().isInvalidArgument());
  }
  // backendBase removes every trailing slash and leaves a base without one unchanged.
  EXPECT_EQ(backendBase("https://h/api/v1///"), "https://h/api/v1");
  EXPECT_EQ(backendBase("https://h/api/v1"), "https://h/api/v1");
}

}  // namespace
}  // namespace zarvo::platform
