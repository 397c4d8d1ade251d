/*
 * Serves HTTP/1.1 on a loopback socket with Boost.Beast, all on one background thread that runs
 * its own io_context. Each accepted connection becomes a Session that reads one request, passes it
 * to the test's handler, records it, and writes back the handler's raw bytes. After that write the
 * session reads again, closes, or goes silent. The recorded list and the connection count are the
 * only state shared with test threads, guarded by one mutex and condition variable. The session
 * list is touched only on the server thread, so closeIdleConnections posts its work there.
 */
#include "fakes/http_test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <optional>
#include <thread>

namespace zarvo::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Returns the value of the first header whose name matches without regard to ASCII case, or an
// empty string when none does, so a missing header and an empty one look the same.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) same = same && lower(h.name[i]) == lower(name[i]);
    if (same) return h.value;
  }
  return {};
}

std::string sizedResponse(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

struct HttpTestServer::Impl {
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& i, tcp::socket s, int n) : impl(i), socket(std::move(s)), id(n) {}

    void readNext() {
      // A fresh parser per request, since a Beast parser holds a single message; bytes already
      // read past the previous request stay in buffer and feed this one.
      parser.emplace();
      parser->body_limit(1u << 30);
      idle = true;
      auto self = shared_from_this();
      http::async_read(socket, buffer, *parser, [self](const beast::error_code& ec, std::size_t) {
        self->idle = false;
        if (ec) return self->close();
        self->onRequest();
      });
    }

    void onRequest() {
      auto& msg = parser->get();
      ReceivedRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      r.body = msg.body();
      r.connection = id;
      r.indexOnConnection = ++count;
      // The handler runs on the server thread, and the request is recorded before the reply is
      // written, so a client that has its answer finds the request already counted by
      // waitForRequests.
      const ServerAction action = impl.handler(r);
      {
        std::lock_guard lock(impl.mu);
        impl.received.push_back(std::move(r));
      }
      impl.cv.notify_all();
      // out is a member so the bytes outlive the asynchronous write; action is copied into the
      // callback for the same reason.
      out = action.raw;
      auto self = shared_from_this();
      asio::async_write(socket, asio::buffer(out), [self, action](const beast::error_code& ec, std::size_t) {
        if (ec || action.closeAfter) return self->close();
        if (action.hang) {
          self->hanging = true;
          return;
        }
        self->readNext();
      });
    }

    void close() {
      closed = true;
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    Impl& impl;
    tcp::socket socket;
    int id;
    int count = 0;
    bool idle = false;
    bool hanging = false;
    bool closed = false;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string out;
  };

  // Port 0 lets the operating system pick a free port, and the first accept is queued before the
  // thread calls run(), so run() has work and does not return at once.
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    sessions.clear();
  }

  void accept() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket s) {
      if (ec) return;
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++accepted;
      }
      auto session = std::make_shared<Session>(*this, std::move(s), n);
      sessions.push_back(session);
      session->readNext();
      accept();
    });
  }

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<Session>> sessions;  // server thread only
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  std::vector<ReceivedRequest> received;
  std::thread thread;
};

HttpTestServer::HttpTestServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
HttpTestServer::~HttpTestServer() = default;

int HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

int HttpTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool HttpTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });  // real-time: bounded test wait
}

// Must not be called from the handler: it blocks until the server thread runs step, which could
// then never run.
void HttpTestServer::closeIdleConnections() {
  std::promise<void> done;
  // A session whose answer is still being written becomes idle a moment later: wait for it, so
  // that the client's next request cannot slip in before the close.
  std::function<void()> step = [this, &done, &step] {
    for (auto& s : impl_->sessions) {
      // A session that is neither idle, hanging nor closed is inside its handler or write, so step
      // re-posts itself and checks all sessions again.
      if (!s->idle && !s->hanging && !s->closed) return asio::post(impl_->ioc, step);
    }
    for (auto& s : impl_->sessions) {
      // An idle session with buffered bytes already holds part of its next request and is left
      // open.
      if (s->idle && s->buffer.size() == 0) s->close();
    }
    done.set_value();
  };
  asio::post(impl_->ioc, step);
  done.get_future().wait();
}

}  // namespace zarvo::testing
