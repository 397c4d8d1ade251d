/*
 * Thin readers over platform::lookupEnv. Each treats unset and empty alike and falls back to its
 * default, and AtoiEnv and DurationEnv also fall back when their parser rejects the text.
 */
#include "core/env.h"

#include <limits>

#include "core/duration.h"
#include "platform/env.h"

namespace zarvo {

std::string Getenv(std::string_view name, std::string_view def) {
  auto v = platform::lookupEnv(name);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

std::int64_t parseLeadingInt(std::string_view s, std::int64_t def) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const std::size_t start = i;
  // Accumulate as a negative number so that the 64-bit minimum is representable.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    // Checks that v*10-digit stays at or above the minimum before computing it.
    if (v < (kMin + digit) / 10) return def;  // out of range
    v = v * 10 - digit;
  }
  if (i == start) return def;
  if (!neg) {
    // For example, "9223372036854775808" reaches kMin but has no positive form, so it gives the
    // default.
    if (v == kMin) return def;
    v = -v;
  }
  return v <= 0 ? def : v;
}

std::int64_t AtoiEnv(std::string_view name, std::int64_t def) {
  auto v = platform::lookupEnv(name);
  if (!v || v->empty()) return def;
  return parseLeadingInt(*v, def);
}

Duration DurationEnv(std::string_view name, Duration def) {
  auto v = platform::lookupEnv(name);
  if (!v || v->empty()) return def;
  return parseDuration(*v).value_or(def);
}

bool switchEnv(std::string_view name, bool defaultOn) {
  // Only the exact text "1" is on, so "true" or " 1" is off.
  return Getenv(name, defaultOn ? "1" : "0") == "1";
}

std::string wordEnv(std::string_view name, std::string_view def) {
  std::string v = Getenv(name, def);
  for (auto& c : v) {
    // Only ASCII letters are lowered; other bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v;
}

bool debugEnabled() { return switchEnv("ZARVO_DEBUG", false); }

}  // namespace zarvo
