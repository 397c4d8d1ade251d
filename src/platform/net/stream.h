// The byte streams under the Beast HTTP client: plain TCP, or TLS over TCP. The TLS layer is
// the platform's (OpenSSL through asio::ssl on Linux, Schannel on Windows); everything above it
// (HTTP framing, deadlines, connection reuse) is the same code on both builds.
//
// Platform code only: this header brings in Boost.Asio.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/tls.h"

namespace zarvo::platform::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using IoHandler = std::function<void(const ErrorCode&, std::size_t)>;

// A connected byte stream.
// Thread-safety: the thread running its io_context; at most one read and one write pending.
class Stream {
 public:
  virtual ~Stream() = default;
  // Read or write some bytes. They complete on the socket's executor, never inside the call. The
  // peer's orderly close reads as asio::error::eof (for TLS also a close without close_notify).
  virtual void asyncReadSome(asio::mutable_buffer buf, IoHandler done) = 0;
  virtual void asyncWriteSome(asio::const_buffer buf, IoHandler done) = 0;
  // The TCP socket underneath: for the liveness check of an idle connection, and close() to
  // end every pending operation at once (they complete with operation_aborted).
  virtual tcp::socket& socket() = 0;
};

// A TLS stream, not yet handshaken when it comes from TlsLayer::wrap.
class TlsStream : public Stream {
 public:
  using HandshakeHandler = std::function<void(Expected<void>)>;
  // Runs the handshake (SNI for host names; the client certificate when the layer has one),
  // then checks the server's chain against the layer's trusted roots and its certificate against
  // host: a DNS name, or an IP literal against the certificate's IP addresses. Completes on the
  // socket's executor; a failure is Unavailable with a "tls: ..." text. No application byte is
  // written before the check has passed, so a server that fails it receives no request.
  virtual void asyncHandshake(const std::string& host, HandshakeHandler done) = 0;
};

// Makes the TLS streams of one client, all with the same settings: TLS 1.2 at least,
// verification always on.
// Thread-safety: any thread.
class TlsLayer {
 public:
  virtual ~TlsLayer() = default;
  virtual std::unique_ptr<TlsStream> wrap(tcp::socket socket) = 0;
};

// This platform's TLS layer. roots: the only roots trusted (never null: callers pass
// newPlatformRoots() for the platform's defaults). identity: the client certificate, or null.
Expected<std::shared_ptr<TlsLayer>> newTlsLayer(std::shared_ptr<const TrustedRoots> roots,
                                                std::shared_ptr<const ClientIdentity> identity);

// Plain TCP.
std::unique_ptr<Stream> newTcpStream(tcp::socket socket);

}  // namespace zarvo::platform::net
