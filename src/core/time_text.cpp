/*
 * Formats wall times as RFC 3339 text or a log prefix, and parses RFC 3339 back. Each formatter
 * shifts the time by its offset, splits it into civil fields with toCivil and prints them, with
 * fraction and offsetText adding the optional parts. parseRfc3339 reads fixed-position fields, an
 * optional fraction and an offset, then checks that the result fits a 64-bit nanosecond count
 * before building the time point.
 */
#include "core/time_text.h"

#include <cstdint>
#include <fmt/format.h>

#include "platform/local_time.h"

namespace zarvo {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

// The offset is added before splitting, so the fields are those of the local clock; floor keeps
// negative times right: 0.5 s before 1970 gives second -1 with nanos 500000000, i.e. 23:59:59.5 on
// the day before.
Civil toCivil(WallTime t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + offset;
  auto secs = floor<seconds>(ns);
  const auto nanos = static_cast<std::uint32_t>((ns - secs).count());
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const auto tod = secs - days;
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(tod.count() / 3600),
               static_cast<unsigned>(tod.count() / 60 % 60), static_cast<unsigned>(tod.count() % 60),
               nanos};
}

std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  // 500000000 prints as ".500000000" and is cut to ".5".
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string offsetText(std::chrono::seconds offset) {
  if (offset.count() == 0) return "Z";
  const auto total = offset.count() < 0 ? -offset.count() : offset.count();
  // An offset of -19800 s gives "-05:30"; seconds below a whole minute are not shown.
  return fmt::format("{}{:02d}:{:02d}", offset.count() < 0 ? '-' : '+', total / 3600, total / 60 % 60);
}

}  // namespace

std::string formatRfc3339WithOffset(WallTime t, std::chrono::seconds offset, bool nano) {
  const Civil c = toCivil(t, offset);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, nano ? fraction(c.nanos) : std::string(), offsetText(offset));
}

std::string formatRfc3339(WallTime t) { return formatRfc3339WithOffset(t, std::chrono::seconds(0)); }

std::string formatRfc3339Nano(WallTime t) {
  return formatRfc3339WithOffset(t, std::chrono::seconds(0), true);
}

std::string formatRfc3339Local(WallTime t) {
  return formatRfc3339WithOffset(t, platform::utcOffsetAt(t));
}

std::string formatLogPrefix(WallTime t) {
  const Civil c = toCivil(t, platform::utcOffsetAt(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::optional<WallTime> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The layout "YYYY-MM-DDTHH:MM:SS" fills positions 0 to 18 and at least the offset must follow,
  // hence the minimum of 20; lower-case t is accepted too.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses dates such as February 30; a seconds value of 60 is refused as well.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated; a short one is
      // scaled up, ".5" giving 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    // The offset must be two digits, a colon and two digits: "+05:30" gives +19800 s, and i then
    // moves past all six characters.
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const seconds secs = sys_days{ymd}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*se} -
                       seconds{offset};
  // A time point holds nanoseconds since 1970 in 64 bits (years 1677 to 2262); a text outside
  // that range is refused rather than wrapped around into some other time.
  // Before 1970 the fraction is borrowed from the next second up, so the earliest time point
  // itself fits.
  std::int64_t whole = secs.count(), frac = nanos, total = 0;
  // "1969-12-31T23:59:59.5Z" has whole -1 and frac 500000000, which become 0 and -500000000, i.e.
  // -500000000 ns.
  if (whole < 0 && frac > 0) {
    ++whole;
    frac -= 1'000'000'000;
  }
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, frac, &total)) {
    return std::nullopt;
  }
  return WallTime(duration_cast<system_clock::duration>(nanoseconds{total}));
}

}  // namespace zarvo
