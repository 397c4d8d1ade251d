// What the upload writes for lines the flush worker's check lets through: every line the check
// accepts must come out of the stricter parse too, or it is dead-lettered and never sent.
#include "pipeline/record_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/json_checks.h"

namespace zarvo::pipeline {
namespace {

const Enrichment kAdd{"t", std::nullopt, ""};
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(RecordWriterSurrogates, LoneSurrogatesBecomeOneReplacementAndPairsStay) {
  const std::string r = kReplacement;
  struct Case {
    const char* name;
    std::string line;
    std::string value;  // the string value as written
  } cases[] = {
      {"lone high", R"({"a":"\ud83d"})", "\"" + r + "\""},
      {"lone high at the end of the text", R"({"a":"x\ud83d"})", "\"x" + r + "\""},
      {"lone low", R"({"a":"\udc00"})", "\"" + r + "\""},
      {"high then a letter", R"({"a":"\uD83Dz"})", "\"" + r + "z\""},
      {"pair", R"({"a":"\ud83d\ude00"})", "\"\xF0\x9F\x98\x80\""},
      {"high, then a pair", R"({"a":"\ud83d\ud83d\ude00"})", "\"" + r + "\xF0\x9F\x98\x80\""},
      {"high then a non-surrogate escape", R"({"a":"\ud83d\u0041"})", "\"" + r + "A\""},
      {"escaped backslash before u", R"({"a":"\\ud800"})", R"("\\ud800")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(IsValidJSON(c.line));
    std::string out;
    ASSERT_TRUE(appendEnrichedRecord(out, c.line, kAdd));
    EXPECT_EQ(out, R"({"@timestamp":"t","a":)" + c.value + "}");
  }
  // A lone surrogate in a key is read the same way.
  std::string out;
  ASSERT_TRUE(appendEnrichedRecord(out, R"({"\udfff":1})", kAdd));
  EXPECT_EQ(out, R"({"@timestamp":"t",")" + r + R"(":1})");
}

// Numbers come out as the backend's decoder reads them: one double each, correctly rounded.
TEST(RecordWriterNumbers, ReadsEveryNumberTheCheckAcceptsAsTheNearestDouble) {
  struct Case {
    const char* number;
    const char* written;  // nullptr: the line is refused (beyond the double range; the check refuses it too)
  } cases[] = {
      {"0e216", "0"},  // zero significand, exponent beyond the exact powers (found by fuzzing)
      {"0.000e-400", "0"},
      {"0e400", "0"},  // beyond the reader's exponent limit, yet zero
      {"-0.0E+1000", "-0"},
      {"0.000e3400", "0"},
      {"-0e300", "-0"},
      {"-0", "-0"},
      {"1e-400", "0"},
      {"5.0", "5"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},  // halfway: to even
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"1e21", "1e+21"},
      {"-123.456e-7", "-0.0000123456"},
      {"1e400", nullptr},
      {"-1e400", nullptr},
  };
  RecordScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string line = std::string(R"({"a":[)") + c.number + "]}";
    EXPECT_EQ(IsValidJSON(line), c.written != nullptr);
    std::string out = "kept";
    if (c.written == nullptr) {
      EXPECT_FALSE(appendEnrichedRecord(out, line, kAdd, scratch));
      EXPECT_EQ(out, "kept");
    } else {
      ASSERT_TRUE(appendEnrichedRecord(out, line, kAdd, scratch));
      EXPECT_EQ(out, std::string(R"(kept{"@timestamp":"t","a":[)") + c.written + "]}");
    }
  }
  // The rewrite of such a zero leaves strings, and escaped quotes in them, alone.
  std::string out;
  ASSERT_TRUE(appendEnrichedRecord(out, R"({"s":"\"0e400","n":[0e400,1e3]})", kAdd, scratch));
  EXPECT_EQ(out, R"({"@timestamp":"t","n":[0,1000],"s":"\"0e400"})");
}

// The deepest nesting the check accepts, through the writer on the test's own thread (the main
// thread's default stack on Windows is 2 MiB).
TEST(RecordWriterDepth, WritesTheDeepestNestingTheCheckAccepts) {
  constexpr int kLevels = 9999;
  std::string objects = "{\"a\":";
  std::string arrays = "{\"a\":";
  for (int i = 0; i < kLevels; ++i) {
    objects += i % 2 == 0 ? "{\"k\":" : "[";
    arrays += "[";
  }
  objects += "1";
  arrays += "1";
  for (int i = kLevels - 1; i >= 0; --i) {
    objects += i % 2 == 0 ? "}" : "]";
    arrays += "]";
  }
  objects += "}";
  arrays += "}";
  RecordScratch scratch;
  for (const std::string* line : {&objects, &arrays}) {
    ASSERT_TRUE(IsValidJSON(*line));
    std::string out;
    ASSERT_TRUE(appendEnrichedRecord(out, *line, kAdd, scratch));
    EXPECT_EQ(out, "{\"@timestamp\":\"t\"," + line->substr(1));
  }
}

}  // namespace
}  // namespace zarvo::pipeline
