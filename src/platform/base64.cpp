// Standard Base64, the same on every platform: it is pure byte work, and the stored key texts
// must read back alike wherever they were written.
#include <array>
#include <cstdint>

#include "platform/crypto.h"

namespace zarvo::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value maps to -1 except the 64 alphabet characters, which map to their index ('A' to
// 0, '/' to 63), so one lookup both checks and decodes a symbol.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kDecode = makeDecodeTable();

Error illegalAt(std::size_t pos) {
  return Error::invalidArgument("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full three-byte group forms a 24-bit value cut into four 6-bit indices.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(data[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain: 'M' (77) gives v = 77 << 16, indices 19 and 16, and so "TQ==".
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Expected<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Quantum of four symbols; positions are kept for the error text.
  std::uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  std::size_t lastPos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // pad never goes back to 0, so once a quantum is padded nothing but line breaks and its own
    // remaining padding may follow.
    if (pad > 0) {
      // After "=" only the rest of the padding of the same quantum may follow.
      if (c != '=' || have + pad >= 4) return fail(illegalAt(i));
      ++pad;
      lastPos = i;
      continue;
    }
    if (c == '=') {
      // One symbol carries only 6 bits, less than a byte, so padding needs at least two symbols
      // before it.
      if (have < 2) return fail(illegalAt(i));
      pad = 1;
      lastPos = i;
      continue;
    }
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return fail(illegalAt(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    lastPos = i;
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (pad > 0) {
    if (have + pad != 4) return fail(illegalAt(lastPos + 1));
    // Two symbols hold 12 bits, whose top 8 are one byte; three hold 18, two bytes: "TQ==" leaves
    // acc = 19 << 6 | 16 = 1232, and 1232 >> 4 = 77.
    if (have == 2) {
      out += static_cast<char>((acc >> 4) & 0xff);
    } else {
      out += static_cast<char>((acc >> 10) & 0xff);
      out += static_cast<char>((acc >> 2) & 0xff);
    }
  } else if (have != 0) {
    // A truncated quantum without its padding.
    return fail(illegalAt(lastPos + 1));
  }
  return out;
}

}  // namespace zarvo::platform
