#include "pipeline/line_text.h"

#include <cstdint>

namespace zarvo::pipeline {

namespace {

bool isUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start of s, 0 when s does not start with one.
std::size_t spaceAtFront(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return isAsciiSpace(b0) ? 1 : 0;
  // Every multi-byte white-space character is two bytes (C2 xx) or three bytes (E1/E2/E3 xx xx).
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return isUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of s, 0 when s does not end with one.
std::size_t spaceAtBack(std::string_view s) {
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return isAsciiSpace(last) ? 1 : 0;
  if (s.size() >= 2 && spaceAtFront(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && spaceAtFront(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceAtFront(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = spaceAtBack(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace zarvo::pipeline
