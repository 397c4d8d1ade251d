/*
 * Checks two input guards. jsonNestedDeeperThan measures bracket depth within the first JSON value
 * only, and isValidUtf8 accepts well-formed UTF-8 but rejects each malformed kind. Both tests run
 * a table of named cases, and SCOPED_TRACE tags each row so a failure points to it.
 */
#include "core/json_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

// Wraps a single 1 in depth levels of open and close. With the defaults, nested(2) gives
// {"a":{"a":1}}; with "[" and "]" it gives [[1]].
std::string nested(std::size_t depth, const std::string& open = "{\"a\":", const std::string& close = "}") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// With a limit of 64, depth 64 is not deeper and 65 is. A run of 40000 opening brackets with no
// closers still counts as deeper. The siblings row wraps two depth-63 arrays in one more bracket,
// so each branch reaches 64; the two branches must not add up to 128.
TEST(JsonNesting, CountsTheFirstValuesBracketsOnly) {
  const struct {
    const char* name;
    std::string text;
    bool deeper;
  } cases[] = {
      {"objects at the limit", nested(64), false},
      {"objects past the limit", nested(65), true},
      {"arrays past the limit", nested(65, "[", "]"), true},
      {"40000 levels, unterminated", std::string(40000, '['), true},
      {"brackets inside strings", "{\"a\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}", false},
      {"siblings do not add up", "[" + std::string(64 * 2, ' ') + nested(63, "[", "]") + "," + nested(63, "[", "]") + "]",
       false},
      {"after the first value", "{}" + std::string(100, '['), false},
      {"after a first string", "\"x\"" + std::string(100, '['), false},
      {"after a first number", "5 " + std::string(100, '['), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brackets inside a string, even after an escaped quote, must not count. Neither must brackets
    // after a complete first value, whether that value is an object, a string or a number.
    EXPECT_EQ(jsonNestedDeeperThan(c.text, 64), c.deeper);
  }
}

// Rows name each malformed kind the validator must refuse: stray continuation bytes, overlong
// encodings, surrogates, code points past the maximum, a truncated sequence, an impossible lead
// byte and a bad continuation byte.
TEST(Utf8, TakesWellFormedTextAndRefusesEveryMalformedKind) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "{\"type\":\"x\"}", true},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
      {"stray continuation", "a\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "ok \xe2\x82", false},
      {"lead byte 0xff", "\xff", false},
      {"bad continuation", "\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace zarvo
