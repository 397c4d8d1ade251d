// Sockets the agent opens are never handed to child processes or to the program an exec-style
// restart starts.
#include "platform/net/private_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#endif

#include "fakes/http_test_server.h"

namespace zarvo::platform::net {
namespace {

bool inheritable(tcp::socket& s) {
#ifdef _WIN32
  DWORD flags = 0;
  const SOCKET handle = s.native_handle();
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  const int flags = ::fcntl(s.native_handle(), F_GETFD);
  EXPECT_GE(flags, 0);
  return (flags & FD_CLOEXEC) == 0;
#endif
}

TEST(PrivateSocket, OpenedAndConnectedSocketsAreNotInherited) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  ASSERT_FALSE(openPrivateSocket(s, tcp::v4()));
  EXPECT_FALSE(inheritable(s));
  // The control: Asio's own open leaves it inheritable.
  tcp::socket plain(ioc);
  plain.open(tcp::v4());
  EXPECT_TRUE(inheritable(plain));

  testing::HttpTestServer server([](const testing::ReceivedRequest&) { return testing::ServerAction{}; });
  // A refused endpoint first: the next try gets a fresh private socket.
  tcp::acceptor closed(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint refused = closed.local_endpoint();
  closed.close();
  const tcp::endpoint good(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port()));
  ErrorCode result = asio::error::would_block;
  tcp::socket c(ioc);
  asyncConnectPrivate(c, {refused, good}, nullptr, [&](const ErrorCode& ec) { result = ec; });
  ioc.run();
  ASSERT_FALSE(result) << result.message();
  EXPECT_EQ(c.remote_endpoint().port(), good.port());
  EXPECT_FALSE(inheritable(c));
}

}  // namespace
}  // namespace zarvo::platform::net
