// The incoming frame marker on a server's byte stream split at every place: only the opcodes of
// text frames change, whatever the frame sizes, and nothing after a refused upgrade.
#include "platform/net/text_as_binary_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::platform::net {
namespace {

const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// An unmasked server frame.
std::string frame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  return f + payload;
}

std::string marked(const std::string& in, std::size_t split) {
  std::string bytes = in;
  IncomingFrameMarker m;
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  m.process(p, split);
  m.process(p + split, bytes.size() - split);
  return bytes;
}

TEST(IncomingFrameMarker, TextFramesBecomeBinaryAtEverySplit) {
  // Payloads that look like frame headers and text opcodes, so a lost place would show.
  const std::string tricky = std::string("\x81\x7e\x01", 3) + "{\"type\":\"x\"}\xff";
  const std::string in = kHead + frame(0x81, tricky) + frame(0x01, std::string(300, '\x81')) + frame(0x80, "tail") +
                         frame(0x89, "") + frame(0x82, "\x81\x05") + frame(0x81, std::string(70000, 'a')) +
                         frame(0x8A, "pong");
  const std::string want = kHead + frame(0x82, tricky) + frame(0x02, std::string(300, '\x81')) + frame(0x80, "tail") +
                           frame(0x89, "") + frame(0x82, "\x81\x05") + frame(0x82, std::string(70000, 'a')) +
                           frame(0x8A, "pong");
  for (std::size_t split = 0; split <= kHead.size() + 400; ++split) {
    SCOPED_TRACE(split);
    ASSERT_EQ(marked(in, split), want);
  }
  ASSERT_EQ(marked(in, in.size() - 3), want);
}

TEST(IncomingFrameMarker, ARefusedUpgradeLeavesTheBodyAlone) {
  const std::string in = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\n\x81\x02ok";
  EXPECT_EQ(marked(in, 10), in);
}

}  // namespace
}  // namespace zarvo::platform::net
