// TCP sockets that no child process and no program started by exec inherits: close-on-exec on
// POSIX, not inheritable on Windows, set when the socket is made, not after. Asio opens its
// sockets without either, so a connection could outlive the agent in a child or in the program
// an update execs, holding the backend's end open.
//
// Platform code only: this header brings in Boost.Asio.
#pragma once

#include <functional>
#include <vector>

#include "platform/net/stream.h"

namespace zarvo::platform::net {

// Opens socket (closed before) for protocol.
ErrorCode openPrivateSocket(tcp::socket& socket, const tcp& protocol);

// Connects socket to the first of endpoints that accepts, each try on a socket opened by
// openPrivateSocket. done runs on the socket's executor with the last error (none on success).
// An aborted try (the socket closed meanwhile) ends it at once with operation_aborted, and so
// does aborted() answering true before the next try.
void asyncConnectPrivate(tcp::socket& socket, std::vector<tcp::endpoint> endpoints, std::function<bool()> aborted,
                         std::function<void(const ErrorCode&)> done);

}  // namespace zarvo::platform::net
