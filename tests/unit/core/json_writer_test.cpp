/*
 * Pins the exact output of the JSON writer. toJson escapes HTML characters while Marshal leaves
 * them as they are. appendJsonString escapes control and line-separator characters and replaces
 * each invalid UTF-8 byte with U+FFFD. appendJsonDouble writes the shortest form that round-trips.
 * appendJson can send every number through a double. Unwritable values such as NaN give toJson an
 * empty result, and ordered documents keep insertion order while plain ones come out with sorted
 * keys.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarvo {
namespace {

using nlohmann::json;

TEST(JsonWriter, StandardEscapesHtmlAndPooledDoesNot) {
  const json v = {{"b", "<a&b>"}, {"a", 1}};
  // A plain json object sorts its keys, so "a" is written before "b" even though it was declared
  // second.
  EXPECT_EQ(*toJson(v), R"({"a":1,"b":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(*Marshal(v), R"({"a":1,"b":"<a&b>"})");
}

TEST(JsonWriter, EscapesStringsLikeTheBackendExpects) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    // Invalid input is replaced byte by byte, not sequence by sequence. So the three-byte
    // surrogate row yields three replacement characters, and the two-byte overlong row yields two.
    appendJsonString(out, c.in, true);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Exponent form starts at 1e21 and at 1e-7. 1e20 and 1e-6 are written out in full digits.
TEST(JsonWriter, WritesFloatsInTheShortestRoundTripForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {5.0, "5"},       {0.42, "0.42"},       {1e21, "1e+21"},   {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},   {1e-6, "0.000001"},   {-2.5, "-2.5"},    {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},                  {0.0, "0"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonDouble(out, c.x));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NumbersAsDoubleAndUnwritableValues) {
  const json parsed = json::parse(R"({"n":12345678901234567890,"i":123456,"f":5.0})");
  std::string out;
  // With numbersAsDouble, 12345678901234567890 passes through a double and comes out as
  // 12345678901234567000, and 5.0 comes out as 5.
  ASSERT_TRUE(appendJson(out, parsed, {.escapeHtml = true, .numbersAsDouble = true}));
  EXPECT_EQ(out, R"({"f":5,"i":123456,"n":12345678901234567000})");
  // NaN has no JSON form, so the whole document yields no value instead of a partial string.
  EXPECT_FALSE(toJson(json{{"x", std::numeric_limits<double>::quiet_NaN()}}).has_value());
}

TEST(JsonWriter, OrderedDocumentsKeepDeclarationOrder) {
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = nlohmann::ordered_json::array({true, nullptr});
  EXPECT_EQ(*toJson(v), R"({"zeta":1,"alpha":[true,null]})");
}

}  // namespace
}  // namespace zarvo
