// The common queue line, read without a parser: one object of strings without a backslash or a
// control byte, numbers without an exponent (at most 40 characters) and literals, nothing
// nested, nothing after it. Every such line passes the line check, and its strings are their own
// bytes and its numbers need no range check, so the parser would give the same members. The
// line check and the record writer both read it this way first; anything else goes to them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_bytes.h"

namespace zarvo::pipeline::flat {

// One member, both texts viewed in the line itself.
struct Member {
  std::string_view key;
  std::string_view text;  // a string's bytes between its quotes, or a number's or literal's text
  char kind;              // 's' string, 'n' number, 'l' true, false or null
  bool keyAsIs;           // the key is written as its own bytes: nothing in it to escape
  bool textAsIs;          // likewise a string value, or a number already in its written form
};

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte the string writer copies unchanged: printable ASCII other than the quote, the
// backslash and the three it escapes for HTML.
inline bool copiedAsIs(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Whether a number's text (the JSON grammar, no exponent) is already how the writer writes its
// double, the shortest text that reads back as it: at most 15 significant digits (no two such
// texts name the same double), no zero ending a fraction, and from 1e-6 on (smaller ones are
// written with an exponent). Integers of up to 15 digits are the common case.
inline bool numberWrittenAsIs(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t point = t.find('.', i);
  const std::size_t intEnd = point == std::string_view::npos ? t.size() : point;
  const bool zeroInt = intEnd - i == 1 && t[i] == '0';
  std::size_t significant = zeroInt ? 0 : intEnd - i;
  if (point != std::string_view::npos) {
    if (t.back() == '0') return false;
    std::size_t f = point + 1;
    if (zeroInt) {
      while (f < t.size() && t[f] == '0') ++f;
      if (f - (point + 1) > 5) return false;  // below 1e-6
    }
    significant += t.size() - f;
  }
  return significant <= 15;
}

// The scanning steps take and give positions, so the position stays in a register (a position
// captured by reference in lambdas went through memory at every byte).
inline std::size_t skipSpace(const char* s, std::size_t i, std::size_t n) {
  while (i < n && static_cast<unsigned char>(s[i]) <= ' ' && isJsonSpace(s[i])) ++i;
  return i;
}

inline std::size_t skipDigits(const char* s, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes a step: a byte is a digit when its high half is 3 and stays 3 with 6 added. A
    // carry out of a byte of 0xFA or more only disturbs the bytes after one already flagged.
    constexpr std::uint64_t k30 = 0x3030303030303030ULL, kF0 = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t k06 = 0x0606060606060606ULL, k7F = 0x7F7F7F7F7F7F7F7FULL;
    while (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, s + i, 8);
      const std::uint64_t off = ((x & kF0) ^ k30) | (((x + k06) & kF0) ^ k30);  // nonzero: not a digit
      const std::uint64_t flags = (((off & k7F) + k7F) | off) & ~k7F;
      if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
      i += 8;
    }
  }
  while (i < n && static_cast<unsigned char>(s[i] - '0') <= 9) ++i;
  return i;
}

// The closing quote of a string whose bytes start at i, or n when the string holds an escape or
// a control byte or is not closed. asIs (forWriting only): the writer copies its bytes unchanged.
template <bool forWriting>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline std::size_t closingQuote(const char* s, std::size_t i, std::size_t n, bool& asIs) {
  if constexpr (forWriting) {
    // As far as the bytes the writer copies go first: most strings end there.
    i = json_bytes::skipBytesToCopy(s, i, n, true);
    while (i < n && copiedAsIs(s[i])) ++i;
    if (i < n && s[i] == '"') {
      asIs = true;
      return i;
    }
  }
  asIs = false;
  i = json_bytes::skipPlainStringBytes(s, i, n);
  while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != '"' && s[i] != '\\') ++i;
  return i < n && s[i] == '"' ? i : n;
}

// The end of a number starting at i (a '-' or a digit), or n when it is not one without an
// exponent of at most 40 characters.
inline std::size_t numberEnd(const char* s, std::size_t i, std::size_t n) {
  const std::size_t from = i;
  if (s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else {
    const std::size_t d = skipDigits(s, i, n);
    if (d == i) return n;
    i = d;
  }
  if (i < n && s[i] == '.') {
    const std::size_t d = skipDigits(s, i + 1, n);
    if (d == i + 1) return n;
    i = d;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) return n;
  if (i - from > 40) return n;
  return i;
}

// Reads line as a flat record, handing each member to on(member) in the line's order; false for
// a line that is not one. forWriting: also tell which texts the writer copies as they are.
template <bool forWriting, typename OnMember>
bool read(std::string_view line, OnMember&& on) {
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t i = skipSpace(s, 0, n);
  if (i >= n || s[i] != '{') return false;
  i = skipSpace(s, i + 1, n);
  if (i < n && s[i] == '}') return skipSpace(s, i + 1, n) == n;
  for (;;) {
    Member m{};
    if (i >= n || s[i] != '"') return false;
    std::size_t q = closingQuote<forWriting>(s, i + 1, n, m.keyAsIs);
    if (q == n) return false;
    m.key = std::string_view(s + i + 1, q - i - 1);
    i = skipSpace(s, q + 1, n);
    if (i >= n || s[i] != ':') return false;
    i = skipSpace(s, i + 1, n);
    if (i >= n) return false;
    const char c = s[i];
    if (c == '"') {
      m.kind = 's';
      q = closingQuote<forWriting>(s, i + 1, n, m.textAsIs);
      if (q == n) return false;
      m.text = std::string_view(s + i + 1, q - i - 1);
      i = q + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      m.kind = 'n';
      const std::size_t e = numberEnd(s, i, n);
      if (e == n) return false;  // not such a number, or the text ends in it: no closing brace
      m.text = std::string_view(s + i, e - i);
      if constexpr (forWriting) m.textAsIs = numberWrittenAsIs(m.text);
      i = e;
    } else {
      m.kind = 'l';
      m.textAsIs = true;
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (line.substr(i, word.size()) != word) return false;
      m.text = line.substr(i, word.size());
      i += word.size();
    }
    on(m);
    i = skipSpace(s, i, n);
    if (i < n && s[i] == ',') {
      i = skipSpace(s, i + 1, n);
      continue;
    }
    if (i < n && s[i] == '}') return skipSpace(s, i + 1, n) == n;
    return false;
  }
}

}  // namespace zarvo::pipeline::flat
