/*
 * Formats and parses durations held as nanosecond counts. formatDuration fills a fixed buffer from
 * its end: unit first, then fraction digits, then integer digits, so no reversing is needed.
 * parseDuration reads number-and-unit pairs from left to right and sums them as unsigned values
 * capped at the int64 maximum.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace zarvo {

namespace {

// Writes v's fraction of `prec` digits into the buffer end-first, dropping trailing zeros.
// Returns the remaining integer part.
std::uint64_t putFraction(char* buf, int& w, std::uint64_t v, int prec) {
  // Trailing zeros are dropped but inner ones are kept. For example, v=1050 with prec=3 writes
  // ".05" and returns 1, which putInt turns into "1.05".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void putInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  // The magnitude is taken without negating n directly, so the int64 minimum does not overflow.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1'000'000'000ULL) {
    // Under a second: one unit, with a fraction.
    int prec = 0;
    std::string_view unit;
    if (u == 0) return "0s";
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    // The micro sign takes two bytes, so the unit occupies size() bytes, not its character count.
    // For example, 1500 ns gives "1.5µs".
    w -= static_cast<int>(unit.size());
    unit.copy(buf + w, unit.size());
    u = putFraction(buf, w, u, prec);
    putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For example, 90.5 s is 90,500,000,000 ns. The fraction step writes ".5" and leaves 90, which
    // gives "30.5s" and then "1m30.5s". Larger fields appear only when nonzero, but zero fields
    // below them are kept, as in "1h0m0s".
    u = putFraction(buf, w, u, 9);
    putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is consumed first, so "-0" and "+0" also read as zero.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    const bool hadWhole = i > 0;
    if (overflow) return std::nullopt;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (frac <= (kMax - 9) / 10) {  // further digits cannot change the result
          frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      hadFrac = j > 0;
      s.remove_prefix(j);
    }
    // A dot is accepted with digits on only one side of it, as in ".5s" or "5.s".
    if (!hadWhole && !hadFrac) return std::nullopt;
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && (s[k] < '0' || s[k] > '9')) ++k;
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1'000'000;
    else if (unitText == "s") unit = 1'000'000'000ULL;
    else if (unitText == "m") unit = 60'000'000'000ULL;
    else if (unitText == "h") unit = 3'600'000'000'000ULL;
    else return std::nullopt;  // missing or unknown unit
    if (whole > kMax / unit) return std::nullopt;
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // The fraction is scaled through double, so it can be rounded. For example, "1.5h" adds 5 ×
      // 3.6e11 ns to 3.6e12 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    // Each v and the running total stay at or below the int64 maximum, so the unsigned sum cannot
    // wrap and the final negation cannot overflow.
    if (total > kMax) return std::nullopt;
  }
  const auto signedTotal = static_cast<std::int64_t>(total);
  return Duration(neg ? -signedTotal : signedTotal);
}

}  // namespace zarvo
