/*
 * Rewrites incoming WebSocket text frames as binary in the bytes Beast is about to read.
 * TextAsBinaryStream passes each completed read of its inner stream through one
 * IncomingFrameMarker before the caller's handler runs. The marker keeps its phase between calls,
 * so a head or frame header split across reads is still followed. Writes pass untouched.
 */
#include "platform/net/text_as_binary_stream.h"

#include <algorithm>
#include <cstring>

namespace zarvo::platform::net {

// Runs once the payload length is known; an unmasked frame of length zero goes straight to the
// next frame start.
void IncomingFrameMarker::headerDone() {
  if (masked_) {
    maskBytesLeft_ = 4;
    phase_ = Phase::MaskKey;
  } else {
    phase_ = payloadLeft_ > 0 ? Phase::Payload : Phase::FrameStart;
  }
}

// Steps byte by byte through the head and frame headers and skips payloads in bulk; once in
// Passthrough nothing more is ever examined.
void IncomingFrameMarker::process(unsigned char* data, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    switch (phase_) {
      case Phase::Passthrough:
        return;
      case Phase::Head: {
        const unsigned char b = data[i++];
        if (headBytes_ < sizeof statusLine_) statusLine_[headBytes_] = static_cast<char>(b);
        ++headBytes_;
        lastFour_ = (lastFour_ << 8) | b;
        if (lastFour_ == 0x0D0A0D0Au) {
          // "HTTP/1.1 101 ...": the frames begin after the empty line.
          const bool upgraded = headBytes_ >= sizeof statusLine_ && std::memcmp(statusLine_ + 9, "101", 3) == 0;
          phase_ = upgraded ? Phase::FrameStart : Phase::Passthrough;
        }
        break;
      }
      case Phase::FrameStart: {
        unsigned char& b = data[i++];
        // Only the opcode nibble changes, FIN and RSV bits stay: 0x81, a final text frame, becomes
        // 0x82.
        if ((b & 0x0F) == 0x01) b = static_cast<unsigned char>((b & 0xF0) | 0x02);
        phase_ = Phase::LengthByte;
        break;
      }
      case Phase::LengthByte: {
        const unsigned char b = data[i++];
        masked_ = (b & 0x80) != 0;
        const unsigned len = b & 0x7F;
        payloadLeft_ = 0;
        if (len == 126 || len == 127) {
          // Extended lengths are big-endian: 126 followed by 01 00 gives a payload of 256 bytes.
          lengthBytesLeft_ = len == 126 ? 2 : 8;
          phase_ = Phase::ExtendedLength;
        } else {
          payloadLeft_ = len;
          headerDone();
        }
        break;
      }
      case Phase::ExtendedLength:
        payloadLeft_ = (payloadLeft_ << 8) | data[i++];
        if (--lengthBytesLeft_ == 0) headerDone();
        break;
      case Phase::MaskKey:
        ++i;
        if (--maskBytesLeft_ == 0) phase_ = payloadLeft_ > 0 ? Phase::Payload : Phase::FrameStart;
        break;
      case Phase::Payload: {
        // Skips as much payload as this read holds; the rest is skipped in later calls.
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n - i));
        i += skip;
        payloadLeft_ -= skip;
        if (payloadLeft_ == 0) phase_ = Phase::FrameStart;
        break;
      }
    }
  }
}

namespace {

// Thread-safety: the I/O task of its connection.
class TextAsBinaryStream final : public Stream {
 public:
  explicit TextAsBinaryStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  void asyncReadSome(asio::mutable_buffer buf, IoHandler done) override {
    inner_->asyncReadSome(buf, [this, buf, done = std::move(done)](const ErrorCode& ec, std::size_t n) {
      // Marks only the n bytes just read, before the handler sees them; the lambda holds this, so
      // the stream must outlive a pending read.
      marker_.process(static_cast<unsigned char*>(buf.data()), n);
      done(ec, n);
    });
  }
  void asyncWriteSome(asio::const_buffer buf, IoHandler done) override { inner_->asyncWriteSome(buf, std::move(done)); }
  tcp::socket& socket() override { return inner_->socket(); }

 private:
  std::unique_ptr<Stream> inner_;
  IncomingFrameMarker marker_;
};

}  // namespace

std::unique_ptr<Stream> newTextAsBinaryStream(std::unique_ptr<Stream> inner) {
  return std::make_unique<TextAsBinaryStream>(std::move(inner));
}

}  // namespace zarvo::platform::net
