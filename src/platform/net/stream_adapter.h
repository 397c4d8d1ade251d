// Lets Beast's composed operations (HTTP and WebSocket) run over the platform Stream.
//
// Platform code only: this header brings in Boost.Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <memory>

#include "platform/net/stream.h"

namespace zarvo::platform::net {

// Lets Beast's composed operations run over a Stream. Only the first non-empty buffer of a
// sequence is used per call, which the read_some/write_some contract allows.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  StreamAdapter(Stream& s, executor_type ex) : s_(&s), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Stream* s, asio::mutable_buffer b) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          s->asyncReadSome(b, [h](const ErrorCode& ec, std::size_t n) { std::move (*h)(ec, n); });
        },
        token, s_, first<asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Stream* s, asio::const_buffer b) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          s->asyncWriteSome(b, [h](const ErrorCode& ec, std::size_t n) { std::move (*h)(ec, n); });
        },
        token, s_, first<asio::const_buffer>(buffers));
  }

  Stream& stream() const { return *s_; }

 private:
  template <class B, class Seq>
  static B first(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  Stream* s_;
  executor_type ex_;
};

}  // namespace zarvo::platform::net
