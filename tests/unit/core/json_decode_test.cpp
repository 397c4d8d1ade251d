/*
 * Tests that readInt takes a JSON number into int64 whenever it holds a whole value in range,
 * whether written plain, with ".0" or with an exponent. Fractions, out-of-range values, strings
 * and booleans are refused with an error naming the field and type.
 */
#include "core/json_decode.h"

#include <gtest/gtest.h>

namespace zarvo::jsondecode {
namespace {

using nlohmann::json;

TEST(ReadInt, TakesWholeNumbersInAnyFormAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {"30", 30},
      {"30.0", 30},
      {"3e1", 30},
      {"-2.0", -2},
      {"0.0", 0},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"1.5", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"1e300", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"\"30\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json doc = json::parse(std::string("{\"timeout_seconds\":") + c.text + "}");
    // The -1 sentinel shows that a refused read leaves the output untouched.
    std::int64_t out = -1;
    auto r = readInt(doc, "timeout_seconds", out);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(out, -1);
      EXPECT_NE(r.error().text().find("into field timeout_seconds of type int"), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace zarvo::jsondecode
