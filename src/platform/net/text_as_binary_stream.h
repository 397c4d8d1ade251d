// The byte stream under the control channel's WebSocket, seen by Beast with every incoming text
// frame marked binary.
//
// Beast fails the whole connection on a text message that is not UTF-8, as RFC 6455 asks; the
// agent instead drops such a message and keeps its channel, so it checks the bytes itself and
// Beast must not. The stream reads the server's side of the connection as it passes: the HTTP
// response head up to its empty line, then the frames. The opcode of each text frame (1) becomes
// binary (2); continuation, control frames and payloads pass unchanged. After a response other
// than 101 the bytes pass untouched.
//
// Platform code only: this header brings in Boost.Asio.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/stream.h"

namespace zarvo::platform::net {

// The framing state of the incoming bytes, kept apart from the I/O so it can be tested on
// arbitrary splits of the byte stream.
// Thread-safety: one task.
class IncomingFrameMarker {
 public:
  // Rewrites in place the opcodes of text frames that begin in data[0, n).
  void process(unsigned char* data, std::size_t n);

 private:
  enum class Phase { Head, FrameStart, LengthByte, ExtendedLength, MaskKey, Payload, Passthrough };
  Phase phase_ = Phase::Head;
  // Head: the first bytes of the status line and the last four bytes seen.
  char statusLine_[12] = {};
  std::size_t headBytes_ = 0;
  std::uint32_t lastFour_ = 0;
  // Frames.
  bool masked_ = false;
  std::size_t lengthBytesLeft_ = 0;
  std::size_t maskBytesLeft_ = 0;
  std::uint64_t payloadLeft_ = 0;

  void headerDone();
};

// Wraps inner; reads go through an IncomingFrameMarker, writes pass unchanged.
std::unique_ptr<Stream> newTextAsBinaryStream(std::unique_ptr<Stream> inner);

}  // namespace zarvo::platform::net
