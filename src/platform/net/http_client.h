// The Beast HTTP/1.1 client under every backend client (see platform/http.h for its contract).
#pragma once

#include <memory>
#include <optional>

#include "core/clock.h"
#include "platform/http.h"
#include "platform/tls.h"

namespace zarvo::platform::net {

class TlsLayer;

struct BeastClientOptions {
  Clock* clock = nullptr;  // the overall limit's timer; required
  Duration timeout = std::chrono::seconds(15);
  // The TLS layer of https requests. Null: one with the platform's roots and no client
  // certificate, made on the first https request.
  std::shared_ptr<TlsLayer> tls;
  // Set when the client's own TLS settings could not be built: https requests fail with it
  // instead of falling back to other roots.
  std::optional<Error> tlsUnavailable;
  // Idle keep-alive connections kept per calling thread, scheme, host and port.
  int maxIdlePerHost = 2;
};

// The client runs each exchange on the calling thread (an io_context per calling thread, with that
// thread's idle connections). Destroy it only when no request is in flight.
std::shared_ptr<HttpClient> newBeastHttpClient(BeastClientOptions options);

}  // namespace zarvo::platform::net
