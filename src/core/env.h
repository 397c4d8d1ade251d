// The value readers every setting goes through. An unset, empty or unreadable value means the
// default, silently: no setting ever produces an error or a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zarvo {

// The value as given (not trimmed); the default when unset or empty.
std::string Getenv(std::string_view name, std::string_view def);

// One decimal integer read from the start of the value (leading blanks skipped, one sign
// allowed, the rest ignored: "10s" reads 10, "0x10" reads 0). The default when unset, empty,
// unreadable, out of the 64-bit range, zero or negative.
std::int64_t AtoiEnv(std::string_view name, std::int64_t def);

// A duration text (see parseDuration); the default when unset, empty or rejected. Zero and
// negative durations are returned as given.
Duration DurationEnv(std::string_view name, Duration def);

// A switch is on exactly when its value (or its default, when unset or empty) is "1".
bool switchEnv(std::string_view name, bool defaultOn);

// The value (or the default) in lower case.
std::string wordEnv(std::string_view name, std::string_view def);

// ZARVO_DEBUG, read again on every call.
bool debugEnabled();

// The pure part of AtoiEnv, for tests and other callers.
std::int64_t parseLeadingInt(std::string_view value, std::int64_t def);

}  // namespace zarvo
