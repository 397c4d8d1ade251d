/*
 * Rewrites text byte by byte. ASCII bytes go through a switch of named and hex escapes. Bytes from
 * 0x80 are checked as UTF-8 by utf8Length, which also yields the code point, so C1 controls can be
 * told apart from printable characters. Text that needs nothing is returned as a copy after a
 * single scan.
 */
#include "core/control_text.h"

#include <cstdint>

namespace zarvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], 0 when there is none (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // Lead bytes 0x80 to 0xC1 and from 0xF5 up are never accepted, so lone continuation bytes and
  // overlong two-byte forms fail here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

bool needsEscape(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return true;
  }
  return false;
}

void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  if (!needsEscape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHexByte(out, "\\x", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8Length(text, i, cp);
    // An invalid lead byte or sequence escapes only this byte and resumes at the next one, so one
    // bad byte does not swallow the valid text after it.
    if (n == 0) {
      appendHexByte(out, "\\x", b);
      ++i;
    } else if (cp <= 0x9F) {
      appendHexByte(out, "\\u00", static_cast<unsigned char>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zarvo
