/*
 * Creates TCP sockets that are close-on-exec or not inheritable from the moment they exist, and
 * connects them over a list of endpoints. asyncConnectPrivate builds a ConnectAttempt that keeps
 * itself alive through the shared_ptr copied into each callback. It tries the endpoints in order
 * and reopens the socket with openPrivateSocket before each try.
 */
#include "platform/net/private_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <boost/asio/post.hpp>

#include <memory>

namespace zarvo::platform::net {

ErrorCode openPrivateSocket(tcp::socket& socket, const tcp& protocol) {
  ErrorCode ec;
  // Any socket already open is closed first, so each try starts on a fresh descriptor.
  socket.close(ec);
#ifdef _WIN32
  const SOCKET s = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ErrorCode(::WSAGetLastError(), asio::error::get_system_category());
  socket.assign(protocol, s, ec);
  // If asio cannot take the handle, it is closed here, since nothing else owns it.
  if (ec) ::closesocket(s);
#else
  const int s = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return ErrorCode(errno, asio::error::get_system_category());
  socket.assign(protocol, s, ec);
  if (ec) ::close(s);
#endif
  return ec;
}

namespace {

// One connect over a list of endpoints.
// Thread-safety: the socket's executor.
struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt> {
  ConnectAttempt(tcp::socket& s, std::vector<tcp::endpoint> e, std::function<bool()> a,
                 std::function<void(const ErrorCode&)> d)
      : socket(s), endpoints(std::move(e)), aborted(std::move(a)), done(std::move(d)) {}

  void next() {
    auto self = shared_from_this();
    if (aborted && aborted()) {
      // done is always posted, never run inside next, so a caller of asyncConnectPrivate never
      // sees it complete within the call.
      asio::post(socket.get_executor(), [self] { self->done(asio::error::operation_aborted); });
      return;
    }
    if (at == endpoints.size()) {
      // An empty list ends with host_not_found; otherwise the last failure is reported: with two
      // endpoints both refused, the second's refusal.
      const ErrorCode ec = last ? last : ErrorCode(asio::error::host_not_found);
      asio::post(socket.get_executor(), [self, ec] { self->done(ec); });
      return;
    }
    const tcp::endpoint ep = endpoints[at++];
    if (const ErrorCode ec = openPrivateSocket(socket, ep.protocol())) {
      last = ec;
      // A failed open moves on to the next endpoint through the executor, so a long list of
      // failures does not deepen the stack.
      asio::post(socket.get_executor(), [self] { self->next(); });
      return;
    }
    socket.async_connect(ep, [self](const ErrorCode& ec) {
      if (!ec || ec == asio::error::operation_aborted) return self->done(ec);
      self->last = ec;
      self->next();
    });
  }

  // Held by reference: the socket must outlive the attempt and every callback it posts.
  tcp::socket& socket;
  std::vector<tcp::endpoint> endpoints;
  std::function<bool()> aborted;
  std::function<void(const ErrorCode&)> done;
  std::size_t at = 0;
  ErrorCode last;
};

}  // namespace

void asyncConnectPrivate(tcp::socket& socket, std::vector<tcp::endpoint> endpoints, std::function<bool()> aborted,
                         std::function<void(const ErrorCode&)> done) {
  std::make_shared<ConnectAttempt>(socket, std::move(endpoints), std::move(aborted), std::move(done))->next();
}

}  // namespace zarvo::platform::net
