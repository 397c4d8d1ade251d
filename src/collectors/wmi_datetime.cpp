/*
 * Parses InstalledOn texts by fixed positions into checked calendar values and formats them as RFC
 * 3339.
 */
#include "collectors/wmi_datetime.h"

#include <chrono>

#include "core/time_text.h"

namespace zarvo::collectors {
namespace {

// Reads exactly n ASCII digits starting at from into out. It returns false when the span passes
// the end or holds a non-digit; for example ("2024x", 0, 4) gives 2024.
bool digits(std::string_view s, std::size_t from, std::size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<std::chrono::sys_seconds> civil(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects impossible dates such as month 13 or 30 February, so a well-formed text with
  // such a date gives nullopt.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

std::optional<std::string> wmiDateTimeToRfc3339(std::string_view t) {
  int y, mo, d, h, mi, s, frac, off;
  if (t.size() != 25 || !digits(t, 0, 4, y) || !digits(t, 4, 2, mo) || !digits(t, 6, 2, d) || !digits(t, 8, 2, h) ||
      !digits(t, 10, 2, mi) || !digits(t, 12, 2, s) || t[14] != '.' || !digits(t, 15, 6, frac) ||
      (t[21] != '+' && t[21] != '-') || !digits(t, 22, 3, off)) {
    return std::nullopt;
  }
  const auto local = civil(y, mo, d, h, mi, s);
  if (!local) return std::nullopt;
  // Local time minus the offset gives UTC: 07:08:09 at +120 becomes 05:08:09 UTC, which is then
  // written back with the +02:00 offset.
  const std::chrono::minutes offset{t[21] == '-' ? -off : off};
  return formatRfc3339WithOffset(WallTime(*local - offset), offset);
}

std::optional<std::string> installedOnToRfc3339(std::string_view t) {
  if (auto w = wmiDateTimeToRfc3339(t)) return w;
  // a/b/yyyy with one- or two-digit a and b.
  const std::size_t s1 = t.find('/');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : t.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  int a, b, y;
  // Each of the first two numbers takes one or two digits and the year exactly four, with nothing
  // after it. "22/2/2022" gives s1 = 2, s2 = 4, a = 22 and b = 2.
  if (s1 < 1 || s1 > 2 || s2 - s1 - 1 < 1 || s2 - s1 - 1 > 2 || t.size() - s2 - 1 != 4 || !digits(t, 0, s1, a) ||
      !digits(t, s1 + 1, s2 - s1 - 1, b) || !digits(t, s2 + 1, 4, y)) {
    return std::nullopt;
  }
  // Only a first number above 12 shows day first, so 3/4/2024 is read month first as 4 March 2024.
  const bool dayFirst = a > 12;
  const auto date = dayFirst ? civil(y, b, a, 0, 0, 0) : civil(y, a, b, 0, 0, 0);
  if (!date) return std::nullopt;
  return formatRfc3339(WallTime(*date));
}

}  // namespace zarvo::collectors
