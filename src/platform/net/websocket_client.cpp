// The Beast WebSocket client (see platform/websocket.h for its contract).
//
// Each connection runs its own io_context on one I/O task; the blocking calls post their step
// into it and wait for the completion. Beast allows one read and one write at a time, which the
// contract gives (one reader; the caller serialises writes and pings). Every deadline is a Clock
// timer whose expiry closes the socket: the pending operations then complete with an error, and
// the recorded reason becomes the error text.
#include "platform/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include "core/product.h"
#include "core/task.h"
#include "platform/net/private_socket.h"
#include "platform/net/stream.h"
#include "platform/net/stream_adapter.h"
#include "platform/net/text_as_binary_stream.h"

namespace zarvo::platform::net {

// Beast tears a WebSocket down through these, found by argument-dependent lookup on its next
// layer: a hard close of the socket underneath.
inline void teardown(boost::beast::role_type, StreamAdapter& s, ErrorCode& ec) { s.stream().socket().close(ec); }

// The handler runs through the executor after the close, never inside Beast's call.
template <class Handler>
void async_teardown(boost::beast::role_type, StreamAdapter& s, Handler&& handler) {
  ErrorCode ec;
  s.stream().socket().close(ec);
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

// Beast's hard close also goes to the TCP socket at the bottom of the stream chain, ignoring its
// error.
inline void beast_close_socket(StreamAdapter& s) {
  ErrorCode ignored;
  s.stream().socket().close(ignored);
}

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

// The parts of a ws or wss URL needed to connect and to send the upgrade request.
struct WsUrl {
  bool secure = false;
  std::string host;       // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as written
  std::string target;
};

// ASCII letters only; every other byte is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The URL as an http(s) URL, for the shared parser, and whether the scheme was ws or wss.
std::optional<std::pair<std::string, bool>> asHttpUrl(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme == "ws") return std::make_pair("http" + std::string(url.substr(colon)), false);
  if (scheme == "wss") return std::make_pair("https" + std::string(url.substr(colon)), true);
  return std::nullopt;
}

// Resuming the search after the inserted text keeps a replacement that contains from from being
// replaced again; an empty from would match forever, hence the early return.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

Expected<WsUrl> parseWsUrl(std::string_view url) {
  auto mapped = asHttpUrl(url);
  if (!mapped) return fail(Error::invalidArgument("malformed ws or wss URL"));
  auto parsed = parseHttpUrl(mapped->first);
  if (!parsed) {
    // The parser's error quotes the http(s) form; swapping the caller's URL back makes the message
    // show what was passed in.
    return fail(Error::invalidArgument(replaceAll(parsed.error().text(), mapped->first, std::string(url))));
  }
  WsUrl u;
  u.secure = mapped->second;
  u.host = parsed->host;
  u.port = parsed->port;
  // An IPv6 literal goes back into brackets for the Host header: host ::1 with explicit port 8080
  // gives "[::1]:8080"; a port not written in the URL is left out.
  u.hostHeader = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  if (parsed->explicitPort) u.hostHeader += ":" + std::to_string(parsed->port);
  u.target = parsed->target;
  return u;
}

std::string errorText(const ErrorCode& ec) {
  std::string m = ec.message();
  // Lowercases the first letter unless the second is upper case too, so "Connection refused"
  // becomes "connection refused" while "EOF" stays.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Why the socket was closed from our side, when it was.
enum class CloseReason : int { None, Closed, ReadDeadline, WriteLimit, HandshakeLimit, Cancelled };

// Thread-safety: see WebSocketConnection; the Beast objects are touched on the I/O task only.
class BeastWebSocket final : public WebSocketConnection {
 public:
  // Both timers close the socket when they fire, recording why; the work guard keeps ioc_.run from
  // returning while nothing is pending, and io_ runs it until the destructor stops it.
  BeastWebSocket(Clock& clock, std::size_t readLimit)
      : clock_(clock), readLimit_(readLimit), work_(asio::make_work_guard(ioc_)) {
    readTimer_ = clock_.createTimer([this] { closeFor(CloseReason::ReadDeadline); });
    writeTimer_ = clock_.createTimer([this] { closeFor(CloseReason::WriteLimit); });
    io_.spawn("websocket-io", [this] { ioc_.run(); });
  }

  ~BeastWebSocket() override {
    // Timers go first so no expiry can call closeFor during teardown; closeFor then ends pending
    // operations, and releasing the guard and posting stop let run return before joinAll waits.
    readTimer_.reset();
    writeTimer_.reset();
    closeFor(CloseReason::Closed);
    work_.reset();
    asio::post(ioc_, [this] { ioc_.stop(); });
    io_.joinAll();
  }

  // Runs the dial steps on the I/O task; the handshake limit and ctx close the socket.
  Expected<void> dial(const Context& ctx, const WebSocketDialOptions& o, const WsUrl& url,
                      std::shared_ptr<TlsLayer> tls, int& status) {
    // Blocks the calling thread; the limit timer and ctx's cancellation only close the socket, and
    // the failure that follows is renamed below from reason_.
    auto limit = clock_.createTimer([this] { closeFor(CloseReason::HandshakeLimit); });
    limit->armAt(clock_.monotonicNow() + o.handshakeTimeout);
    auto reg = ctx.onCancel([this] { closeFor(CloseReason::Cancelled); });
    std::promise<Expected<void>> done;
    // done and the options are captured by reference, which holds because this thread waits on the
    // future until done has been set.
    asio::post(ioc_, [&] { startConnect(o, url, std::move(tls), [&](Expected<void> r) { done.set_value(std::move(r)); }); });
    Expected<void> r = done.get_future().get();
    limit.reset();
    reg.reset();
    // status_ is written on the I/O task before done runs, so after get() it holds the declined
    // upgrade's HTTP status, or 0.
    status = status_;
    if (!r) {
      // The recorded reason wins over the socket error it caused: a handshake timeout reads as a
      // dial deadline, a cancellation as ctx's error.
      const auto why = static_cast<CloseReason>(reason_.load());
      if (why == CloseReason::HandshakeLimit) return fail(Error::deadlineExceeded("i/o timeout").wrap("dial"));
      if (why == CloseReason::Cancelled) return fail(ctx.err().value_or(Error::cancelled()));
    }
    return r;
  }

  Expected<void> writeText(std::string_view text) override {
    auto r = run([&](auto done) {
      // Sets the outgoing opcode to text for this message and those after it.
      ws_->text(true);
      ws_->async_write(asio::buffer(text.data(), text.size()),
                       [done](const ErrorCode& ec, std::size_t) mutable { done(ec); });
    });
    if (!r) return fail(writeError(r.error()));
    return {};
  }

  Expected<void> ping(Duration writeLimit) override {
    // The timer closes the socket if the ping is not written by then; it is disarmed once the ping
    // completes either way.
    writeTimer_->armAt(clock_.monotonicNow() + writeLimit);
    auto r = run([&](auto done) { ws_->async_ping({}, [done](const ErrorCode& ec) mutable { done(ec); }); });
    writeTimer_->disarm();
    if (!r) return fail(writeError(r.error()));
    return {};
  }

  Expected<std::string> read() override {
    auto r = run([&](auto done) {
      // Cleared before each read so a message never carries bytes left from the one before.
      readBuffer_.clear();
      ws_->async_read(readBuffer_, [done](const ErrorCode& ec, std::size_t) mutable { done(ec); });
    });
    if (!r) {
      // Our own close reasons come first: a read deadline is a timeout, any other a closed
      // connection, whatever error the closed socket produced.
      const auto why = static_cast<CloseReason>(reason_.load());
      if (why == CloseReason::ReadDeadline) return fail(Error::deadlineExceeded("i/o timeout"));
      if (why != CloseReason::None) return fail(Error::unavailable("use of closed network connection"));
      const ErrorCode& ec = r.error();
      // closeCode_ and closeText_ were stored by the control callback when the peer's close frame
      // arrived.
      if (ec == websocket::error::closed) {
        return fail(Error::unavailable(fmt::format("websocket: close {} ({})", closeCode_, closeText_)));
      }
      if (ec == websocket::error::message_too_big) return fail(Error::unavailable("websocket: read limit exceeded"));
      if (ec == asio::error::eof) return fail(Error::unavailable("unexpected EOF"));
      return fail(Error::unavailable(errorText(ec)));
    }
    std::string out = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.clear();
    return out;
  }

  // Only arms the timer; reaching the deadline closes the whole connection, not just the read.
  void setReadDeadline(MonoTime deadline) override { readTimer_->armAt(deadline); }

  void setPongHandler(std::function<void()> onPong) override {
    // The handler can be replaced from any thread while the control callback reads it on the I/O
    // task, hence the lock.
    std::lock_guard lock(pongMu_);
    onPong_ = std::move(onPong);
  }

  void close() override { closeFor(CloseReason::Closed); }

 private:
  using Done = std::function<void(const ErrorCode&)>;

  // Runs one step on the I/O task and waits for its completion.
  template <class Start>
  std::expected<void, ErrorCode> run(Start start) {
    // Once any close reason is recorded, no further step starts.
    if (reason_.load() != 0) return std::unexpected(ErrorCode(asio::error::operation_aborted));
    auto p = std::make_shared<std::promise<ErrorCode>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, p, &start] {
      // A step posted after a close, or with no stream or WebSocket yet, completes at once with
      // operation_aborted without touching them.
      if (!ws_ || !stream_ || !stream_->socket().is_open()) {
        p->set_value(asio::error::operation_aborted);
        return;
      }
      // start is used by reference: the calling thread waits on f, which is set only after start
      // has run; the promise is shared so the completion callback can outlive this lambda.
      start(Done([p](const ErrorCode& ec) { p->set_value(ec); }));
    });
    const ErrorCode ec = f.get();
    if (ec) return std::unexpected(ec);
    return {};
  }

  Error writeError(const ErrorCode& ec) const {
    const auto why = static_cast<CloseReason>(reason_.load());
    // A read deadline also closes the socket, so a write it interrupts reports a timeout as well.
    if (why == CloseReason::WriteLimit || why == CloseReason::ReadDeadline) return Error::deadlineExceeded("i/o timeout");
    if (why != CloseReason::None) return Error::unavailable("use of closed network connection");
    // Beast reports closed for a write after a close frame has gone out.
    if (ec == websocket::error::closed) return Error::unavailable("websocket: close sent");
    return Error::unavailable(errorText(ec));
  }

  // From any thread: records the first reason and closes the socket on the I/O task.
  void closeFor(CloseReason why) {
    // The compare-exchange keeps the first reason: a cancellation arriving after the handshake
    // limit leaves HandshakeLimit.
    int none = 0;
    reason_.compare_exchange_strong(none, static_cast<int>(why));
    // The close is posted because the asio objects are used only on the I/O task; whichever of the
    // resolver, connecting socket or stream exists at that moment is stopped.
    asio::post(ioc_, [this] {
      ErrorCode ignored;
      if (resolver_) resolver_->cancel();
      if (socket_) socket_->close(ignored);
      if (stream_) stream_->socket().close(ignored);
    });
  }

  void startConnect(const WebSocketDialOptions& o, const WsUrl& url, std::shared_ptr<TlsLayer> tls,
                    std::function<void(Expected<void>)> done) {
    // A close recorded before the connect starts ends the dial without opening anything.
    if (reason_.load() != 0) return done(fail(Error::unavailable("dial: closed")));
    socket_.emplace(ioc_);
    auto onConnected = [this, o, url, tls, done](const ErrorCode& ec) {
      if (ec) return done(fail(Error::unavailable(fmt::format("dial tcp {}:{}: {}", url.host, url.port, errorText(ec)))));
      // The connected socket moves into a stream and socket_ is emptied, so from here closeFor
      // reaches it through stream_.
      tcp::socket s = std::move(*socket_);
      socket_.reset();
      // Frames go out as a header and a payload write: without this, Nagle's algorithm holds
      // the payload until the peer's delayed acknowledgement of the header (about 40 ms).
      ErrorCode ignored;
      s.set_option(tcp::no_delay(true), ignored);
      if (!url.secure) {
        stream_ = newTcpStream(std::move(s));
        return startUpgrade(o, url, done);
      }
      std::unique_ptr<TlsStream> t = tls->wrap(std::move(s));
      // raw keeps the TLS stream reachable for the handshake after stream_ has taken ownership.
      TlsStream* raw = t.get();
      stream_ = std::move(t);
      raw->asyncHandshake(url.host, [this, o, url, done](Expected<void> r) {
        if (!r) return done(fail(r.error()));
        startUpgrade(o, url, done);
      });
    };
    ErrorCode ec;
    // An IP literal connects directly; any other host goes through the resolver.
    const auto addr = asio::ip::make_address(url.host, ec);
    // Checked before each endpoint try, so a close during the connect stops the remaining tries.
    auto aborted = [this] { return reason_.load() != 0; };
    if (!ec) {
      asyncConnectPrivate(*socket_, {tcp::endpoint(addr, url.port)}, aborted, onConnected);
      return;
    }
    resolver_.emplace(ioc_);
    resolver_->async_resolve(url.host, std::to_string(url.port),
                             [this, url, done, onConnected, aborted](const ErrorCode& e,
                                                                     tcp::resolver::results_type results) {
                               if (e) {
                                 return done(fail(Error::unavailable(
                                     fmt::format("dial tcp: lookup {}: {}", url.host, errorText(e)))));
                               }
                               if (!socket_) return done(fail(Error::unavailable("dial: closed")));
                               // Every resolved address is tried in order by asyncConnectPrivate.
                               std::vector<tcp::endpoint> endpoints(results.begin(), results.end());
                               asyncConnectPrivate(*socket_, std::move(endpoints), aborted, onConnected);
                             });
  }

  void startUpgrade(const WebSocketDialOptions& o, const WsUrl& url, std::function<void(Expected<void>)> done) {
    // Text messages reach read() unchecked; the channel decides what to do with bytes that are
    // not UTF-8 (see text_as_binary_stream.h).
    stream_ = newTextAsBinaryStream(std::move(stream_));
    // The WebSocket reads through the marker stream, so Beast sees incoming text frames as binary.
    ws_.emplace(*stream_, ioc_.get_executor());
    // A larger message fails the read with message_too_big.
    ws_->read_message_max(readLimit_);
    // Without auto fragmentation each message goes out as a single frame.
    ws_->auto_fragment(false);
    websocket::permessage_deflate pmd;
    // permessage-deflate is not offered to the server.
    pmd.client_enable = false;
    ws_->set_option(pmd);
    auto headers = o.headers;
    // The decorator adds User-Agent, then the caller's headers; set replaces, so a caller's
    // User-Agent wins over ours.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, std::string("zarvo-brevanter/") + product::kReleaseVersion);
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    // The close frame's code and reason are kept for read()'s error text; the pong handler is
    // copied under the lock and called outside it, so it may call setPongHandler itself.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        closeCode_ = ws_->reason().code;
        closeText_ = std::string(ws_->reason().reason.data(), ws_->reason().reason.size());
        return;
      }
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> fn;
      {
        std::lock_guard lock(pongMu_);
        fn = onPong_;
      }
      if (fn) fn();
    });
    ws_->async_handshake(response_, url.hostHeader, url.target, [this, done](const ErrorCode& ec) {
      if (!ec) return done({});
      // A response other than 101 arrives as upgrade_declined; its status reaches dial's caller
      // through status_.
      if (ec == websocket::error::upgrade_declined) {
        status_ = static_cast<int>(response_.result_int());
        return done(fail(Error::unavailable("websocket: bad handshake")));
      }
      // A server closing before its response reads as "EOF".
      if (ec == http::error::end_of_stream || ec == asio::error::eof) return done(fail(Error::unavailable("EOF")));
      done(fail(Error::unavailable(errorText(ec))));
    });
  }

  Clock& clock_;
  std::size_t readLimit_;
  // Concurrency hint 1: a single I/O task runs this context.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tcp::resolver> resolver_;
  std::optional<tcp::socket> socket_;
  std::unique_ptr<Stream> stream_;
  std::optional<websocket::stream<StreamAdapter>> ws_;
  websocket::response_type response_;
  beast::flat_buffer readBuffer_;
  int status_ = 0;
  int closeCode_ = 0;
  std::string closeText_;
  // Holds a CloseReason as int; 0 is None, and only the first non-zero value written stays.
  std::atomic<int> reason_{0};
  std::mutex pongMu_;
  std::function<void()> onPong_;
  std::unique_ptr<Timer> readTimer_;
  std::unique_ptr<Timer> writeTimer_;
  // Last: the I/O task ends before the objects it runs on go.
  TaskRunner io_;
};

// CR, LF and NUL are refused, in header names as well as values.
bool headerValueSafe(std::string_view v) {
  for (const char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Thread-safety: any thread.
class BeastWebSocketDialer final : public WebSocketDialer {
 public:
  BeastWebSocketDialer(Clock& clock, std::shared_ptr<const TrustedRoots> roots)
      : clock_(clock), roots_(std::move(roots)) {}

  // Each dial gets its own connection and I/O task; a failure carries the HTTP status of a
  // declined upgrade, else 0.
  std::expected<std::unique_ptr<WebSocketConnection>, WebSocketDialFailure> dial(
      const Context& ctx, const WebSocketDialOptions& o) override {
    auto url = parseWsUrl(o.url);
    if (!url) return std::unexpected(WebSocketDialFailure{url.error(), 0});
    // A line break in a header value would let a key text add headers of its own.
    for (const auto& h : o.headers) {
      if (!headerValueSafe(h.value) || !headerValueSafe(h.name)) {
        return std::unexpected(WebSocketDialFailure{
            Error::invalidArgument(fmt::format("net/http: invalid header field value for \"{}\"", h.name)), 0});
      }
    }
    std::shared_ptr<TlsLayer> tls;
    if (url->secure) {
      auto layer = tlsLayer();
      if (!layer) return std::unexpected(WebSocketDialFailure{layer.error(), 0});
      tls = *layer;
    }
    auto conn = std::make_unique<BeastWebSocket>(clock_, o.readLimit);
    int status = 0;
    auto r = conn->dial(ctx, o, *url, std::move(tls), status);
    if (!r) return std::unexpected(WebSocketDialFailure{r.error(), status});
    return std::unique_ptr<WebSocketConnection>(std::move(conn));
  }

 private:
  // Built on the first wss dial and shared by later ones; the mutex lets dials from several
  // threads race for it. Null roots mean the platform's defaults.
  Expected<std::shared_ptr<TlsLayer>> tlsLayer() {
    std::lock_guard lock(mu_);
    if (tls_) return tls_;
    std::shared_ptr<const TrustedRoots> roots = roots_;
    if (!roots) {
      auto platformRoots = newPlatformRoots();
      if (!platformRoots) return fail(platformRoots.error());
      roots = std::shared_ptr<const TrustedRoots>(std::move(*platformRoots));
    }
    // No client certificate is given to this layer.
    auto layer = newTlsLayer(roots, nullptr);
    if (!layer) return fail(layer.error());
    tls_ = *layer;
    return tls_;
  }

  Clock& clock_;
  std::shared_ptr<const TrustedRoots> roots_;
  std::mutex mu_;
  std::shared_ptr<TlsLayer> tls_;
};

}  // namespace

}  // namespace zarvo::platform::net

namespace zarvo::platform {

Expected<void> checkWebSocketUrl(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL count as control characters.
    if (u < 0x20 || u == 0x7f) {
      return fail(Error::invalidArgument(
          fmt::format("parse \"{}\": net/url: invalid control character in URL", url)));
    }
  }
  auto parsed = net::parseWsUrl(url);
  // Only errors of the URL parser, whose text starts with "parse ", fail this check; a scheme
  // other than ws or wss passes here and is refused by dial.
  if (!parsed && parsed.error().text().starts_with("parse ")) return fail(parsed.error());
  return {};
}

std::unique_ptr<WebSocketDialer> newWebSocketDialer(Clock& clock, std::shared_ptr<const TrustedRoots> roots) {
  return std::make_unique<net::BeastWebSocketDialer>(clock, std::move(roots));
}

}  // namespace zarvo::platform
