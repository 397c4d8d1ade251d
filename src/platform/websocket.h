// The WebSocket client under the control channel: dial with extra handshake headers under a
// handshake limit, whole text messages out, text and binary messages in, pings with a write
// limit, a read deadline that the caller moves (on pongs), and a close that any thread may call.
//
// No proxy, no subprotocol, no compression extension. Deadlines run on the injected Clock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"
#include "platform/tls.h"

namespace zarvo::platform {

// One open connection.
// Thread-safety: read() from one reader task; writeText() and ping() from any thread but one at
// a time (the caller serialises its writes); setReadDeadline(), setPongHandler() and close() from
// any thread.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Writes one text message whole. No deadline: a peer that stops reading holds the call until
  // the connection is closed (by the read deadline or close()), which fails it.
  virtual Expected<void> writeText(std::string_view text) = 0;
  // Sends a ping with an empty payload; the connection is closed when the frame is not written
  // within writeLimit.
  virtual Expected<void> ping(Duration writeLimit) = 0;
  // The next text or binary message, its bytes as they came: a text message is not checked for
  // UTF-8 here (the caller decides about one that is not). Fails when the connection is closed
  // or broken, when the read deadline passes ("i/o timeout"), or on a message above the read
  // limit. Pings from the peer are answered while reading.
  virtual Expected<std::string> read() = 0;
  // Moves the read deadline; passing it closes the connection and fails read().
  virtual void setReadDeadline(MonoTime deadline) = 0;
  // Called on the reader's path for each pong received.
  virtual void setPongHandler(std::function<void()> onPong) = 0;
  // Closes the socket: pending and later calls fail at once. Idempotent.
  virtual void close() = 0;
};

struct WebSocketDialOptions {
  std::string url;  // ws:// or wss://
  std::vector<HttpHeader> headers;
  Duration handshakeTimeout = std::chrono::seconds(10);
  // Largest message read() accepts.
  std::size_t readLimit = 4 * 1024 * 1024;
};

// A failed dial: the error, and the HTTP status when the server answered the upgrade request
// with something other than 101 (0 when there was no response).
struct WebSocketDialFailure {
  Error error;
  int status = 0;
};

// Thread-safety: any thread.
class WebSocketDialer {
 public:
  virtual ~WebSocketDialer() = default;
  virtual std::expected<std::unique_ptr<WebSocketConnection>, WebSocketDialFailure> dial(
      const Context& ctx, const WebSocketDialOptions& options) = 0;
};

// Checks a ws:// or wss:// URL the way the channel parses it before dialling: InvalidArgument
// ("parse \"<url>\": ...") for control characters, a bad port or a missing host. Other schemes
// pass here and fail the dial ("malformed ws or wss URL").
Expected<void> checkWebSocketUrl(std::string_view url);

// The Beast client. roots: the roots trusted for wss (null: the platform's own).
std::unique_ptr<WebSocketDialer> newWebSocketDialer(Clock& clock, std::shared_ptr<const TrustedRoots> roots);

// The roots of the control channel: the platform's, plus the certificates of the CA file and of
// each "*.pem" in the CA folder when they are set (a backend with a private CA signs its channel
// endpoint with the same CA). Problems with either are skipped silently: the HTTP clients have
// already logged them.
std::shared_ptr<const TrustedRoots> webSocketRoots(const std::string& caFile, const std::string& caDir);

}  // namespace zarvo::platform
