// Word-at-a-time skipping over the bytes of JSON string text that need no attention: sixteen
// bytes per step with SSE2, eight without, where a byte loop takes one, for the line check and the string writer, whose strings
// are mostly long runs of plain ASCII. Only ever skips bytes the byte loop would also skip; the
// caller's byte loop handles whatever comes after. A word that holds a byte needing attention
// gives that byte's exact index, so the byte loop never re-tests the bytes before it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo::json_bytes {

namespace detail {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero when some byte of x is below n (n <= 128), exact as a yes/no answer.
constexpr std::uint64_t anyBelow(std::uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHighs; }
// Nonzero when some byte of x equals b.
constexpr std::uint64_t anyEqual(std::uint64_t x, unsigned char b) { return anyBelow(x ^ (kOnes * b), 1); }
inline std::uint64_t load(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
// The index in its word of the first byte flagged in stop (nonzero). A borrow in the tests above
// can flag bytes after a flagged one, never before it, so the lowest flag is exact.
inline std::size_t firstFlagged(std::uint64_t stop) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(stop)) / 8;
  } else {
    return 0;  // the byte loop finds it
  }
}
#if defined(__SSE2__)
// Sixteen bytes at s (unaligned; all sixteen must be in the text): a bit per byte that is a
// control byte, '"' or '\\', with high bytes too when high, and with html '<', '>' and '&'.
inline unsigned stops16(const char* s, bool high, bool html) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i stop = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));  // below 0x20
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if (html) {
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  if (high) stop = _mm_or_si128(stop, x);  // the byte's top bit is its flag
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif
}  // namespace detail

// The index of the first byte at or after i that is a control byte, '"' or '\\' (or, when none
// comes before the last eight bytes, where those begin; the caller's byte loop finishes them).
inline std::size_t skipPlainStringBytes(const char* s, std::size_t i, std::size_t n) {
  using namespace detail;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned stop = stops16(s + i, false, false)) return i + static_cast<std::size_t>(std::countr_zero(stop));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    const std::uint64_t x = load(s + i);
    const std::uint64_t stop = anyBelow(x, 0x20) | anyEqual(x, '"') | anyEqual(x, '\\');
    if (stop) return i + firstFlagged(stop);
    i += 8;
  }
  return i;
}

// The same for the writer: also stops at bytes from 0x80 (UTF-8 to check), and with html at
// '<', '>' and '&'.
inline std::size_t skipBytesToCopy(const char* s, std::size_t i, std::size_t n, bool html) {
  using namespace detail;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned stop = stops16(s + i, true, html)) return i + static_cast<std::size_t>(std::countr_zero(stop));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    const std::uint64_t x = load(s + i);
    std::uint64_t stop = (x & kHighs) | anyBelow(x, 0x20) | anyEqual(x, '"') | anyEqual(x, '\\');
    if (html) stop |= anyEqual(x, '<') | anyEqual(x, '>') | anyEqual(x, '&');
    if (stop) return i + firstFlagged(stop);
    i += 8;
  }
  return i;
}

}  // namespace zarvo::json_bytes
