/*
 * Plain TCP under the Stream interface: reads and writes go straight to the owned socket's
 * async_read_some and async_write_some, and socket() exposes that same socket so closing it ends
 * both.
 */
#include "platform/net/stream.h"

namespace zarvo::platform::net {

namespace {

// Thread-safety: one I/O thread.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  void asyncReadSome(asio::mutable_buffer buf, IoHandler done) override { socket_.async_read_some(buf, std::move(done)); }
  void asyncWriteSome(asio::const_buffer buf, IoHandler done) override {
    socket_.async_write_some(buf, std::move(done));
  }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Stream> newTcpStream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

}  // namespace zarvo::platform::net
