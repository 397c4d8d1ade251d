// Duration texts: "5s", "1m30s", "2.5s", "2m0s", "300ms", as printed and read everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zarvo {

// The compact unit form: "0s", "1.5µs", "300ms", "2.5s", "1m30s", "2h0m0s", "-5s".
std::string formatDuration(Duration d);

// Reads an optional sign and one or more decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h); the bare text "0" is allowed. Empty on anything else,
// a number without a unit included, and on overflow.
std::optional<Duration> parseDuration(std::string_view text);

}  // namespace zarvo
