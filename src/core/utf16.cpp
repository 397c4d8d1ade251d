/*
 * Converts UTF-16LE bytes to UTF-8 unit by unit, combining surrogate pairs and writing each code
 * point through appendCodePoint.
 */
#include "core/utf16.h"

namespace zarvo {
namespace {

// Writes cp as one to four bytes chosen by range: U+20AC is below 0x10000 and becomes E2 82 AC.
void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string utf16leToUtf8(const std::uint8_t* data, std::size_t size) {
  std::string out;
  const std::size_t units = size / 2;
  // Little-endian: bytes AC 20 give the unit 0x20AC.
  auto unitAt = [data](std::size_t i) -> std::uint32_t { return data[2 * i] | (std::uint32_t{data[2 * i + 1]} << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unitAt(i);
    if (u == 0) break;
    if (u < 0xD800 || u > 0xDFFF) {
      appendCodePoint(out, u);
    } else if (u <= 0xDBFF && i + 1 < units && unitAt(i + 1) >= 0xDC00 && unitAt(i + 1) <= 0xDFFF) {
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00));
      ++i;
    } else {
      // A lone low surrogate, or a high one without a low one after it, uses up one unit and
      // becomes U+FFFD.
      appendCodePoint(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace zarvo
