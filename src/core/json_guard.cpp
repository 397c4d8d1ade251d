/*
 * Scans JSON text in a single forward pass with a few scalar variables and no recursion.
 * jsonNestedDeeperThan tracks string and escape state, so quoted brackets are not counted. It
 * stops as soon as the first value's depth passes the limit or that value ends. isValidUtf8 walks
 * each multi-byte sequence by its lead byte, and narrows the allowed range of the second byte for
 * the special cases.
 */
#include "core/json_guard.h"

namespace zarvo {

bool jsonNestedDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return false;  // the first value was a string
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        // With limit 2, "[[[" returns true at the third '[' because depth becomes 3.
        if (++depth > limit) return true;
        break;
      case '}':
      case ']':
        // A close bracket at depth 0 is malformed text and is left to the parser. Reaching depth 0
        // again means the first value is complete.
        if (depth == 0 || --depth == 0) return false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        break;
      default:
        if (depth == 0) return false;  // a number or literal: nothing nests in it
        break;
    }
  }
  return false;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // 0x80–0xBF are stray continuation bytes, C0/C1 could only encode overlong forms, and F5–FF
    // are past U+10FFFF, so all of these fall to the else branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is rejected.
    if (n - i < len) return false;
    // Only the second byte needs the narrowed range: E0 80 80 fails here because 0x80 is below
    // 0xA0.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zarvo
