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
