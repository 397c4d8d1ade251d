// Time texts: RFC 3339 in UTC ("second form" and "nanosecond form"), RFC 3339 with the local
// offset, and the plain log's local prefix.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zarvo {

// 2024-05-06T07:08:09Z
std::string formatRfc3339(WallTime t);
// 2024-05-06T07:08:09.5Z: up to nine fraction digits, trailing zeros dropped, none when zero.
std::string formatRfc3339Nano(WallTime t);
// The second form in local time with its offset: 2024-05-06T09:08:09+02:00 ("Z" when the
// offset is zero).
std::string formatRfc3339Local(WallTime t);
// The same with an explicit offset, for tests and for the local form above.
std::string formatRfc3339WithOffset(WallTime t, std::chrono::seconds offset, bool nano = false);
// "2024/05/06 09:08:09 " in local time: the plain log's line prefix.
std::string formatLogPrefix(WallTime t);

// Reads the RFC 3339 forms above (any offset, optional fraction). Empty when malformed.
std::optional<WallTime> parseRfc3339(std::string_view text);

}  // namespace zarvo
