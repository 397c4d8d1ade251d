/*
 * Table tests for IsValidJSON, SafeJSONString, trimSpace and isBlank. The IsValidJSON cases pin
 * the accepted shape: one object or null, followed only by JSON white space or a stray closing
 * brace or bracket. Nesting is limited, and numbers must stay within double range, although
 * underflow to zero passes. Invalid UTF-8 and lone surrogates inside strings are accepted.
 * SafeJSONString escapes HTML characters and replaces invalid bytes, and trimSpace and isBlank
 * treat Unicode white space as blank.
 */
#include "pipeline/json_checks.h"

#include <gtest/gtest.h>

#include "pipeline/line_text.h"

namespace zarvo::pipeline {
namespace {

TEST(IsValidJSON, AcceptsOneObjectOrNullFollowedOnlyByBlanksOrACloser) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The outer object plus 9999 arrays makes 10000 levels and is accepted; tooDeep adds one more
  // level and is rejected.
  const std::string deep = std::string("{\"a\":") + std::string(9999, '[') + std::string(9999, ']') + "}";
  const std::string tooDeep = std::string("{\"a\":") + std::string(10000, '[') + std::string(10000, ']') + "}";
  const Case cases[] = {
      {"object", R"({"a":1})", true},
      {"object then blanks", "{\"a\":1}  \t\r\n", true},
      {"extra closing brace", R"({"a":1}})", true},
      {"closing bracket after", R"({"a":1}])", true},
      {"null", "null", true},
      {"null then brace", "null}", true},
      {"leading blanks", "  \n{\"a\":1}", true},
      {"empty object", "{}", true},
      {"nested values", R"({"a":[1,-2.5e+3,{"b":null}],"c":{"d":[]},"e":"x\"\\\/\b\f\n\r\t\u00e9","f":true,"g":false})", true},
      {"invalid UTF-8 inside a string", "{\"a\":\"\xff\xfe\"}", true},
      {"lone surrogate escape", R"({"a":"\ud800"})", true},
      {"nesting at the limit", deep, true},
      {"underflow to zero", R"({"a":1e-400})", true},
      {"array", "[1]", false},
      {"string", "\"x\"", false},
      {"number", "1", false},
      {"true", "true", false},
      {"two objects", R"({"a":1} {"b":2})", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"null then text", "nullx", false},
      {"truncated", R"({"a":1)", false},
      {"trailing comma", R"({"a":1,})", false},
      {"array trailing comma", R"({"a":[1,]})", false},
      {"missing colon", R"({"a" 1})", false},
      {"unquoted key", R"({a:1})", false},
      {"leading zero", R"({"a":01})", false},
      {"bare minus", R"({"a":-})", false},
      {"dot without digits", R"({"a":1.})", false},
      {"raw control byte in a string", "{\"a\":\"x\ty\"}", false},
      {"bad escape", R"({"a":"\x"})", false},
      {"short unicode escape", R"({"a":"\u12"})", false},
      {"number overflow", R"({"a":1e400})", false},
      {"long integer overflow", "{\"a\":" + std::string(400, '9') + "}", false},
      {"misspelt literal", R"({"a":nul})", false},
      {"literal run-on", R"({"a":truex})", false},
      {"nesting past the limit", tooDeep, false},
      {"form feed is not JSON white space", "{\"a\":1}\f", false},
      // Flat records are read by a lighter pass first; its near misses must fail as before.
      {"flat record", R"( {"a" : -0.5 ,"b":true,"c":null,"d":"<Ã©>","e":0} )", true},
      {"flat record then a closer", R"({"a":"x"}})", true},
      {"doubled comma", R"({"a":1,,"b":2})", false},
      {"no comma", R"({"a":1 "b":2})", false},
      {"key without value", R"({"a"})", false},
      {"leading zero after a member", R"({"a":"x","b":00})", false},
      {"minus then point", R"({"a":-.5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the failing case, since the cases share one expectation.
    EXPECT_EQ(IsValidJSON(c.text), c.valid);
  }
}

TEST(IsValidJSON, HostileNestingDoesNotExhaustTheStack) {
  // A million unclosed brackets must simply return false, which needs the check to stop at the
  // depth limit instead of recursing that deep.
  EXPECT_FALSE(IsValidJSON("{\"a\":" + std::string(1'000'000, '[')));
}

TEST(SafeJSONString, WritesTheStandardWritersStringLiteral) {
  EXPECT_EQ(SafeJSONString("a<b>&\"\\\n"), R"("a\u003cb\u003e\u0026\"\\\n")");
  EXPECT_EQ(SafeJSONString("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\ufffd\"");
  EXPECT_EQ(SafeJSONString(""), "\"\"");
}

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\v\f\r\n x y \n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85"), "x");  // NBSP, U+3000, U+2028, NEL
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");                 // zero-width space is not white space
  // An invalid byte is not treated as white space, so only the trailing space goes.
  EXPECT_EQ(trimSpace("\xff "), "\xff");                                  // invalid UTF-8 is kept
  EXPECT_TRUE(isBlank("\xc2\xa0 \t"));
  // A lone lead byte is an incomplete sequence, not white space.
  EXPECT_FALSE(isBlank("\xc2"));
}

}  // namespace
}  // namespace zarvo::pipeline
