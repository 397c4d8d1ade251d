// A plain-HTTP server on 127.0.0.1 (port 0) for client tests: each request it reads is recorded
// and answered with scripted bytes, so tests control framing, keep-alive, closes and stalls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace zarvo::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<platform::HttpHeader> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  int indexOnConnection = 0;  // 1 for the first request on its connection

  std::string header(std::string_view name) const;
};

// What the server does with one request.
struct ServerAction {
  std::string raw;          // bytes written back: a whole response, part of one, or nothing
  bool closeAfter = false;  // then close the connection
  bool hang = false;        // then neither read nor write on it again (until the server stops)
};

// A complete response with Content-Length.
std::string sizedResponse(int status, const std::string& body, const std::string& extraHeaders = "");

// Thread-safety: any thread; the handler runs on the server's own thread.
class HttpTestServer {
 public:
  using Handler = std::function<ServerAction(const ReceivedRequest&)>;
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;
  int connections() const;
  std::vector<ReceivedRequest> requests() const;
  // Waits (for real, bounded) until n requests arrived; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Closes every connection that waits for its next request, as a server's idle time-out does.
  void closeIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::testing
