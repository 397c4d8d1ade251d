/*
 * Checks RFC 3339 text for WallTime. It covers whole-second and nanosecond forms, fixed offsets,
 * parsing of what is written, and refusal of texts outside the range of a 64-bit nanosecond time
 * point.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using namespace std::chrono;

// Builds a WallTime from seconds and nanoseconds since the epoch. Negative seconds land before the
// epoch.
WallTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeText, Rfc3339Forms) {
  const auto t = at(1714979289);  // 2024-05-06T07:08:09Z
  EXPECT_EQ(formatRfc3339(t), "2024-05-06T07:08:09Z");
  EXPECT_EQ(formatRfc3339Nano(t), "2024-05-06T07:08:09Z");
  // The nano form drops trailing zeros: half a second gives .5, and a whole second gives no
  // fraction at all.
  EXPECT_EQ(formatRfc3339Nano(at(1714979289, 500'000'000)), "2024-05-06T07:08:09.5Z");
  EXPECT_EQ(formatRfc3339Nano(at(1714979289, 123'456'789)), "2024-05-06T07:08:09.123456789Z");
  // The plain form truncates the fraction rather than rounding up to the next second.
  EXPECT_EQ(formatRfc3339(at(1714979289, 999'999'999)), "2024-05-06T07:08:09Z");
  EXPECT_EQ(formatRfc3339WithOffset(t, hours(2)), "2024-05-06T09:08:09+02:00");
  // An offset of -330 minutes is written as -05:30, and the wall-clock fields are shifted by that
  // amount.
  EXPECT_EQ(formatRfc3339WithOffset(t, -minutes(330)), "2024-05-06T01:38:09-05:30");
  EXPECT_EQ(formatRfc3339(at(-1)), "1969-12-31T23:59:59Z");
}

TEST(TimeText, ParsesWhatItWrites) {
  EXPECT_EQ(parseRfc3339("2024-05-06T07:08:09Z"), at(1714979289));
  EXPECT_EQ(parseRfc3339("2024-05-06T09:08:09.5+02:00"), at(1714979289, 500'000'000));
  // Refused, in order: empty text, a date alone, month 13, a missing zone, and trailing text after
  // Z.
  for (const char* bad : {"", "2024-05-06", "2024-13-06T07:08:09Z", "2024-05-06T07:08:09", "2024-05-06T07:08:09Zx"}) {
    EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
  }
}

// A time point holds 64-bit nanoseconds since 1970: texts beyond its two ends are refused, never
// wrapped around into another time (a docker log line
// dated 2526 did).
TEST(TimeText, RefusesTimesATimePointCannotHold) {
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", WallTime(WallTime::duration::max())},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:47:16+01:00", at(9223372036)},
      {"2526-01-02T03:04:04.123456789Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", WallTime(WallTime::duration::min())},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  // Each edge pair is the last representable nanosecond and the one just past it. The offset is
  // applied before the range check, so a local time past the upper end with +01:00 still maps back
  // into range.
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zarvo
