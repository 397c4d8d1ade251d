// The Beast HTTP/1.1 client: one exchange per request, run on the calling thread, over a pooled
// or fresh connection, under one overall deadline taken from the injected clock.
//
// An exchange runs as a chain of asynchronous steps: take an idle connection (checked to be
// still open) or resolve, connect and (for https) handshake; write the whole request; read the
// response header (skipping 1xx informational answers), then the body (sized, chunked or up to
// the end of the connection) in pieces of at most kBodyPieceBytes, each handed to the caller's
// sink or kept, so a large body never sits in memory whole and never past its limit. Exactly
// one operation is pending at any time, so aborting (the deadline, or the caller's context)
// closes the socket, the pending step completes with an error, and the abort's reason becomes
// the result. Sockets are opened close-on-exec (not inheritable on Windows).
#include "platform/net/http_client.h"

#ifndef _WIN32
#include <poll.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/product.h"
#include "platform/net/private_socket.h"
#include "platform/net/stream.h"
#include "platform/net/stream_adapter.h"

namespace zarvo::platform::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// What the request asks of its response body.
struct BodyRules {
  std::uint64_t maxBytes = kDefaultMaxResponseBodyBytes;
  bool truncate = false;
  HttpBodySink sink;
};

// One connection and the bytes read from it but not yet parsed.
// Thread-safety: the thread whose io_context it belongs to.
struct Connection {
  Connection(std::unique_ptr<Stream> s, asio::any_io_executor ex) : stream(std::move(s)), io(*stream, std::move(ex)) {}
  void close() {
    ErrorCode ignored;
    stream->socket().close(ignored);
  }

  std::unique_ptr<Stream> stream;
  StreamAdapter io;
  beast::flat_buffer buffer;
  bool reused = false;
};

// Whether an idle keep-alive connection can take a request: nothing may have arrived on it (an
// answer nobody asked for, or the server's close) since its last response was read. One poll
// with no wait: toggling the socket's blocking mode around a peek cost three more system calls
// per request.
bool idleConnectionUsable(Connection& c) {
  if (c.buffer.size() != 0) return false;
  tcp::socket& s = c.stream->socket();
  if (!s.is_open()) return false;
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  const int n = ::WSAPoll(&p, 1, 0);
#else
  pollfd p{};
  p.fd = s.native_handle();
  p.events = POLLIN;
  const int n = ::poll(&p, 1, 0);
#endif
  return n == 0;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string errorText(const ErrorCode& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string hostHeader(const HttpUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.explicitPort) h += ":" + std::to_string(u.port);
  return h;
}

// The request as it goes on the wire, or why it cannot be written. Written directly into one
// buffer sized for header and body: a batch body is copied once, not three times through a
// message object and a string stream.
Expected<std::string> serializeRequest(const HttpRequest& req, const HttpUrl& url, bool& wantsClose) {
  const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  if (!isToken(method)) return fail(Error::invalidArgument(fmt::format("net/http: invalid method \"{}\"", method)));
  std::size_t headerBytes = 128 + method.size() + url.target.size() + url.host.size();
  bool userAgent = false;
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) {
      return fail(Error::invalidArgument(fmt::format("net/http: invalid header field name \"{}\"", h.name)));
    }
    for (const char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return fail(Error::invalidArgument(fmt::format("net/http: invalid header field value for \"{}\"", h.name)));
      }
    }
    headerBytes += h.name.size() + h.value.size() + 4;
  }
  std::string wire;
  wire.reserve(headerBytes + req.body.size());
  wire.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(hostHeader(url)).append("\r\n");
  for (const auto& h : req.headers) {
    // The framing headers are the client's own.
    if (equalsIgnoreCase(h.name, "Host") || equalsIgnoreCase(h.name, "Content-Length") ||
        equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(h.name, "User-Agent")) userAgent = true;
    if (equalsIgnoreCase(h.name, "Connection") && h.value.find("close") != std::string::npos) wantsClose = true;
    wire.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!userAgent) wire.append("User-Agent: zarvo-brevanter/").append(product::kReleaseVersion).append("\r\n");
  const bool bodyless = (method == "GET" || method == "HEAD") && req.body.empty();
  if (!bodyless) wire.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  wire.append("\r\n").append(req.body);
  return wire;
}

enum class AbortReason { Timeout, Cancelled };

// What one calling thread owns in a client: the io_context its exchanges run on while it waits
// in send(), and its idle connections. Running the exchange on the caller's own thread saves
// two thread switches per request over a shared I/O thread.
// Thread-safety: its thread; post() into ioc from any thread.
struct ThreadState {
  explicit ThreadState(int maxIdle) : maxIdlePerHost(maxIdle) {}

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& q = it->second;
    while (!q.empty()) {
      auto c = std::move(q.back());
      q.pop_back();
      if (idleConnectionUsable(*c)) return c;
      c->close();
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Connection> c) {
    auto& q = idle[key];
    if (static_cast<int>(q.size()) >= maxIdlePerHost) {
      c->close();
      return;
    }
    q.push_back(std::move(c));
  }

  asio::io_context ioc{1};
  int maxIdlePerHost;
  // Declared after ioc: the connections go before their io_context.
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
};

struct ClientState {
  explicit ClientState(BeastClientOptions o) : opts(std::move(o)) {}

  Expected<std::shared_ptr<TlsLayer>> tlsLayer() {
    std::lock_guard lock(tlsMu);
    if (opts.tls) return opts.tls;
    if (opts.tlsUnavailable) return fail(*opts.tlsUnavailable);
    // A client without TLS settings of its own uses the platform's roots for https.
    auto roots = newPlatformRoots();
    if (!roots) return fail(roots.error());
    auto layer = newTlsLayer(std::shared_ptr<const TrustedRoots>(std::move(*roots)), nullptr);
    if (!layer) return fail(layer.error());
    opts.tls = *layer;
    return opts.tls;
  }

  // The calling thread's state, made on its first request. A thread id reused after its thread
  // ended takes over the old state, which no other thread touches.
  ThreadState& forThisThread() {
    std::lock_guard lock(threadsMu);
    auto& ts = threads[std::this_thread::get_id()];
    if (!ts) ts = std::make_unique<ThreadState>(opts.maxIdlePerHost);
    return *ts;
  }

  BeastClientOptions opts;
  std::mutex tlsMu;
  std::mutex threadsMu;
  std::map<std::thread::id, std::unique_ptr<ThreadState>> threads;
};

// Thread-safety: the thread of its ThreadState.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(ThreadState& c, HttpUrl url, std::string prefix, std::string wire, bool head, bool wantsClose,
           std::shared_ptr<TlsLayer> tls, BodyRules body)
      : c_(c),
        url_(std::move(url)),
        key_(url_.scheme + "://" + hostHeader(url_) + ":" + std::to_string(url_.port)),
        prefix_(std::move(prefix)),
        wire_(std::move(wire)),
        head_(head),
        wantsClose_(wantsClose),
        tls_(std::move(tls)),
        rules_(std::move(body)) {}

  bool done() const { return done_; }
  // The outcome, once done().
  Expected<HttpResponse> takeResult() { return std::move(*result_); }

  void start() {
    if (stopped()) return;
    conn_ = c_.takeIdle(key_);
    if (conn_) {
      conn_->reused = true;
      write();
    } else {
      connectFresh();
    }
  }

  void abort(AbortReason why, std::optional<Error> cause) {
    if (done_ || abortError_) return;
    if (why == AbortReason::Timeout) {
      abortError_ = Error::deadlineExceeded(
          headersSeen_ ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    } else {
      abortError_ = cause.value_or(Error::cancelled());
    }
    ErrorCode ignored;
    if (resolver_) resolver_->cancel();
    if (socket_) socket_->close(ignored);
    if (conn_) conn_->close();
  }

 private:
  // True (and the exchange finished) when an abort came in between two steps.
  bool stopped() {
    if (done_) return true;
    if (!abortError_) return false;
    failWith(*abortError_);
    return true;
  }

  void connectFresh() {
    socket_.emplace(c_.ioc);
    ErrorCode ec;
    const auto addr = asio::ip::make_address(url_.host, ec);
    auto self = shared_from_this();
    auto aborted = [self] { return self->abortError_.has_value(); };
    if (!ec) {
      asyncConnectPrivate(*socket_, {tcp::endpoint(addr, url_.port)}, aborted,
                          [self](const ErrorCode& e) { self->onConnected(e); });
      return;
    }
    resolver_.emplace(c_.ioc);
    resolver_->async_resolve(url_.host, std::to_string(url_.port),
                             [self, aborted](const ErrorCode& e, tcp::resolver::results_type results) {
                               if (self->stopped()) return;
                               if (e) {
                                 return self->failWith(Error::unavailable(
                                     fmt::format("dial tcp: lookup {}: {}", self->url_.host, errorText(e))));
                               }
                               std::vector<tcp::endpoint> endpoints(results.begin(), results.end());
                               asyncConnectPrivate(*self->socket_, std::move(endpoints), aborted,
                                                   [self](const ErrorCode& e2) { self->onConnected(e2); });
                             });
  }

  void onConnected(const ErrorCode& ec) {
    if (stopped()) return;
    if (ec) {
      return failWith(
          Error::unavailable(fmt::format("dial tcp {}:{}: {}", hostHeaderNoPort(), url_.port, errorText(ec))));
    }
    tcp::socket socket = std::move(*socket_);
    socket_.reset();
    // Requests go out in several writes (TLS writes one record at a time): with Nagle's rule on,
    // the last short write waited for the server's delayed ACK, some 40 ms per batch.
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (url_.scheme != "https") {
      conn_ = std::make_unique<Connection>(newTcpStream(std::move(socket)), c_.ioc.get_executor());
      return write();
    }
    std::unique_ptr<TlsStream> tls = tls_->wrap(std::move(socket));
    TlsStream* raw = tls.get();
    conn_ = std::make_unique<Connection>(std::move(tls), c_.ioc.get_executor());
    auto self = shared_from_this();
    raw->asyncHandshake(url_.host, [self](Expected<void> r) {
      if (self->stopped()) return;
      if (!r) return self->failWith(r.error());
      self->write();
    });
  }

  void write() {
    auto self = shared_from_this();
    asio::async_write(conn_->io, asio::buffer(wire_), [self](const ErrorCode& ec, std::size_t n) {
      if (self->stopped()) return;
      if (ec) {
        // A kept connection that broke before taking a single byte: the server cannot have
        // seen the request, so it goes once more on a fresh connection.
        if (n == 0 && self->conn_->reused && !self->retried_) {
          self->retried_ = true;
          self->conn_->close();
          self->conn_.reset();
          return self->connectFresh();
        }
        return self->failWith(Error::unavailable("write: " + errorText(ec)));
      }
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Bodies of any size (update downloads); boost::none would compare as "exceeded" in Boost 1.74.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_) parser_->skip(true);
    auto self = shared_from_this();
    http::async_read_header(conn_->io, conn_->buffer, *parser_, [self](const ErrorCode& ec, std::size_t) {
      if (self->stopped()) return;
      if (ec) return self->failWith(readError(ec));
      const int status = self->parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) return self->readHeader();
      self->headersSeen_ = true;
      if (self->parser_->is_done()) return self->finish();
      const auto length = self->parser_->content_length();
      if (length && *length > self->rules_.maxBytes && !self->rules_.truncate) {
        return self->failWith(self->tooLarge());
      }
      const std::uint64_t piece = std::clamp<std::uint64_t>(length.value_or(kBodyPieceBytes), 1, kBodyPieceBytes);
      self->piece_.resize(static_cast<std::size_t>(piece));
      self->readBody();
    });
  }

  // Reads the next part of the body into piece_, whatever has come (need_buffer: piece_ is
  // full); never more than one byte past the limit, so a cut body is not read beyond it.
  void readBody() {
    auto& b = parser_->get().body();
    const std::uint64_t allowed = rules_.maxBytes - kept_ + (rules_.truncate ? 0 : 1);
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), allowed));
    b.data = piece_.data();
    b.size = ask;
    auto self = shared_from_this();
    http::async_read_some(conn_->io, conn_->buffer, *parser_, [self, ask](ErrorCode ec, std::size_t) {
      if (self->stopped()) return;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->failWith(readError(ec));
      const std::size_t got = ask - self->parser_->get().body().size;
      if (!self->takeBody(std::string_view(self->piece_.data(), got))) return;
      if (self->parser_->is_done()) return self->finish();
      self->readBody();
    });
  }

  // Hands a piece on or keeps it; false when the exchange ended here.
  bool takeBody(std::string_view piece) {
    if (piece.size() > rules_.maxBytes - kept_) {
      if (!rules_.truncate) {
        failWith(tooLarge());
        return false;
      }
      piece = piece.substr(0, static_cast<std::size_t>(rules_.maxBytes - kept_));
    }
    kept_ += piece.size();
    const bool cut = rules_.truncate && kept_ == rules_.maxBytes && !parser_->is_done();
    if (rules_.sink) {
      if (auto r = rules_.sink(static_cast<int>(parser_->get().result_int()), piece); !r) {
        failWith(r.error());
        return false;
      }
    } else {
      body_.append(piece);
    }
    if (cut) {
      // The rest is never read: the connection goes when the exchange completes.
      cutShort_ = true;
      finish();
      return false;
    }
    return true;
  }

  Error tooLarge() const {
    return Error::unavailable(fmt::format("response body larger than {} bytes", rules_.maxBytes));
  }

  static Error readError(const ErrorCode& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return Error::unavailable("EOF");
    if (ec == http::error::partial_message) return Error::unavailable("unexpected EOF");
    return Error::unavailable("read: " + errorText(ec));
  }

  void finish() {
    auto& msg = parser_->get();
    HttpResponse r;
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = std::move(body_);
    const bool reuse = !cutShort_ && !wantsClose_ && msg.keep_alive() && !msg.need_eof() && parser_->is_done() &&
                       conn_->buffer.size() == 0;
    if (reuse) c_.putIdle(key_, std::move(conn_));
    complete(std::move(r));
  }

  void failWith(const Error& e) { complete(fail((abortError_ ? *abortError_ : e).wrap(prefix_))); }

  void complete(Expected<HttpResponse> r) {
    if (done_) return;
    done_ = true;
    ErrorCode ignored;
    if (socket_) socket_->close(ignored);
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
    result_ = std::move(r);
  }

  std::string hostHeaderNoPort() const {
    return url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  }

  ThreadState& c_;
  HttpUrl url_;
  std::string key_;
  std::string prefix_;
  std::string wire_;
  bool head_;
  bool wantsClose_;
  std::shared_ptr<TlsLayer> tls_;
  std::optional<tcp::resolver> resolver_;
  std::optional<tcp::socket> socket_;
  std::unique_ptr<Connection> conn_;
  BodyRules rules_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::vector<char> piece_;
  std::string body_;
  std::uint64_t kept_ = 0;
  bool cutShort_ = false;
  bool retried_ = false;
  bool headersSeen_ = false;
  bool done_ = false;
  std::optional<Error> abortError_;
  std::optional<Expected<HttpResponse>> result_;
};

// Thread-safety: any thread.
class BeastHttpClient final : public HttpClient {
 public:
  explicit BeastHttpClient(BeastClientOptions o) : state_(std::make_unique<ClientState>(std::move(o))) {}

  Expected<HttpResponse> send(const Context& ctx, const HttpRequest& req) override {
    const std::string prefix = fmt::format("{} \"{}\"", methodTitle(req.method.empty() ? "GET" : req.method), req.url);
    auto url = parseHttpUrl(req.url);
    if (!url) return fail(url.error().wrap(prefix));
    bool wantsClose = false;
    auto wire = serializeRequest(req, *url, wantsClose);
    if (!wire) return fail(wire.error().wrap(prefix));
    std::shared_ptr<TlsLayer> tls;
    if (url->scheme == "https") {
      auto layer = state_->tlsLayer();
      if (!layer) return fail(layer.error().wrap(prefix));
      tls = *layer;
    }
    if (auto e = ctx.err()) return fail(e->wrap(prefix));

    ThreadState& ts = state_->forThisThread();
    BodyRules body;
    if (req.maxBodyBytes > 0) body.maxBytes = req.maxBodyBytes;
    body.truncate = req.truncateBody;
    body.sink = req.bodySink;
    auto ex = std::make_shared<Exchange>(ts, std::move(*url), prefix, std::move(*wire), req.method == "HEAD",
                                         wantsClose, std::move(tls), std::move(body));
    Clock& clock = *state_->opts.clock;
    // The deadline and the caller's cancellation come from other threads: they post into this
    // thread's io_context, which wakes it.
    auto timer = clock.createTimer(
        [&ts, ex] { asio::post(ts.ioc, [ex] { ex->abort(AbortReason::Timeout, std::nullopt); }); });
    timer->armAt(clock.monotonicNow() + state_->opts.timeout);
    auto reg = ctx.onCancel([&ts, ex, ctx] {
      asio::post(ts.ioc, [ex, ctx] { ex->abort(AbortReason::Cancelled, ctx.err()); });
    });
    ts.ioc.restart();
    ex->start();
    // One operation of the exchange is pending until it is done.
    while (!ex->done() && ts.ioc.run_one() > 0) {
    }
    if (!ex->done()) return fail(Error::internal("http client: exchange stalled").wrap(prefix));
    return ex->takeResult();
  }

 private:
  std::unique_ptr<ClientState> state_;
};

}  // namespace

std::shared_ptr<HttpClient> newBeastHttpClient(BeastClientOptions options) {
  if (!options.clock) options.clock = &realClock();
  return std::make_shared<BeastHttpClient>(std::move(options));
}

}  // namespace zarvo::platform::net
