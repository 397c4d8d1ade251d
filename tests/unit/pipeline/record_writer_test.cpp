// What the upload writes for lines the flush worker's check lets through: every line the check
// accepts must come out of the stricter parse too, or it is dead-lettered and never sent.
#include "pipeline/record_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Flat records (strings without escapes, numbers without exponents, literals, nothing nested)
// are read without the parser; each case here is written as the parser writes it, and the near
// misses beside them go to the parser and still come out right.
TEST(RecordWriterFlat, FlatRecordsAndTheirNearMissesAreWrittenAlike) {
  const Enrichment add{"t", std::string("h"), "10.0.0.1"};
  std::string many = "{";
  for (int i = 40; i >= 0; --i) many += "\"k" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  std::string manyWant = R"({"@timestamp":"t","host.hostname":"h","host.ip":"10.0.0.1")";
  for (int k : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 3, 30, 31, 32,
                33, 34, 35, 36, 4, 5, 6, 7, 8, 9}) {
    manyWant += ",\"k" + std::to_string(k) + "\":" + std::to_string(k);  // the last of a repeated key: its value is k too
  }
  manyWant += "}";
  struct Case {
    const char* name;
    std::string line;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"keys sharing their first eight bytes",
       R"({"abcdefghij":1,"b":2,"abcdefgh":3,"":4,"abcdefg":5,"é":6,"abcdefgi":7})",
       R"({"":4,"@timestamp":"t","abcdefg":5,"abcdefgh":3,"abcdefghij":1,"abcdefgi":7,"b":2,"host.hostname":"h","host.ip":"10.0.0.1","é":6})"},
      {"a repeated key keeps its last value", R"({"a":1,"b":2,"a":3})",
       R"({"@timestamp":"t","a":3,"b":2,"host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"present fields are kept", R"({"host.ip":"i","@timestamp":"own","Z":true,"n":null,"f":false})",
       R"({"@timestamp":"own","Z":true,"f":false,"host.hostname":"h","host.ip":"i","n":null})"},
      {"numbers", R"({"a":-0,"b":0.1,"c":9007199254740993,"d":1111111111111111111111111111111111111111,"e":-12.50})",
       R"({"@timestamp":"t","a":-0,"b":0.1,"c":9007199254740992,"d":1.1111111111111112e+39,"e":-12.5,"host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"a number of 41 characters",  R"({"d":11111111111111111111111111111111111111111})",
       R"({"@timestamp":"t","d":1.111111111111111e+40,"host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"an exponent", R"({"a":1e2,"b":0.5E-7})",
       R"({"@timestamp":"t","a":100,"b":5e-8,"host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"raw bytes to escape", "{\"s\":\"<&>\xE2\x80\xA8\xFF\xC3\xA9\"}",
       R"({"@timestamp":"t","host.hostname":"h","host.ip":"10.0.0.1","s":"\u003c\u0026\u003e\u2028\ufffdé"})"},
      {"escapes", R"({"b":"x\"y","a":"\u00e9\/"})",
       R"({"@timestamp":"t","a":"é/","b":"x\"y","host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"white space", " {\t\"a\" : 1 ,\r\"b\":\"x\" }\r",
       R"({"@timestamp":"t","a":1,"b":"x","host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"nested", R"({"b":{"d":1,"c":2},"a":[]})",
       R"({"@timestamp":"t","a":[],"b":{"c":2,"d":1},"host.hostname":"h","host.ip":"10.0.0.1"})"},
      {"more members than sorted in place", many, manyWant.c_str()},
      {"a control byte", "{\"a\":\"x\x01\"}", nullptr},
      {"a leading zero", R"({"a":01})", nullptr},
      {"a bare point", R"({"a":1.})", nullptr},
      {"a misspelt literal", R"({"a":tru})", nullptr},
      {"a literal run on", R"({"a":truex})", nullptr},
      {"a missing colon", R"({"a" 1})", nullptr},
      {"a doubled comma", R"({"a":1,,"b":2})", nullptr},
      {"a trailing comma", R"({"a":1,})", nullptr},
      {"unterminated", R"({"a":"x)", nullptr},
      {"text after the object", R"({"a":1} x)", nullptr},
  };
  RecordScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    if (c.want == nullptr) {
      EXPECT_FALSE(appendEnrichedRecord(out, c.line, add, scratch));
      EXPECT_EQ(out, "kept");
    } else {
      ASSERT_TRUE(appendEnrichedRecord(out, c.line, add, scratch));
      EXPECT_EQ(out, std::string("kept") + c.want);
    }
  }
}

// A number of a flat record is written as its own text when that is already the writer's form;
// either way it comes out as the parser's path writes it (an array sends the line there).
TEST(RecordWriterFlat, NumbersComeOutAsTheParsersPathWritesThem) {
  std::vector<std::string> numbers = {
      "0", "-0", "0.0", "-0.0", "5", "5.0", "5.50", "123456789012345", "-123456789012345", "1234567890123456",
      "9007199254740993", "100000000000000000000", "1000000000000000000000", "0.5", "0.000001", "-0.000001",
      "0.0000001", "0.0000010", "0.00000123", "12345678.1234567", "1234567.12345678", "0.100000000000000",
      "0.30000000000000004", "3.14", "0.000123456789012345", "0.0001234567890123456", "99999999999999.9",
      "999999999999999.9"};
  // Every length of digits with the point at every place, so both sides of each limit are met.
  for (int digits = 1; digits <= 17; ++digits) {
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('1' + (k * 7 + digits) % 9);
    for (int point = 0; point < digits; ++point) {
      numbers.push_back(point == 0 ? d : d.substr(0, point) + "." + d.substr(point));
      numbers.push_back("0." + std::string(static_cast<std::size_t>(point % 8), '0') + d);
    }
  }
  RecordScratch scratch;
  for (const auto& n : numbers) {
    SCOPED_TRACE(n);
    std::string viaParser;
    ASSERT_TRUE(appendEnrichedRecord(viaParser, R"({"a":[)" + n + "]}", kAdd, scratch));
    const std::string prefix = R"({"@timestamp":"t","a":[)";
    ASSERT_EQ(viaParser.substr(0, prefix.size()), prefix);
    const std::string written = viaParser.substr(prefix.size(), viaParser.size() - prefix.size() - 2);
    std::string flat;
    ASSERT_TRUE(appendEnrichedRecord(flat, R"({"a":)" + n + "}", kAdd, scratch));
    EXPECT_EQ(flat, R"({"@timestamp":"t","a":)" + written + "}");
  }
}

// Flat records come out the same whether their key order is found anew or reused from an
// earlier record: keys alike but for the bytes after their first eight, or their length, or a
// repeat, in more shapes than are remembered, in keys already in order too.
TEST(RecordWriterFlat, ReusedKeyOrdersWriteWhatAFreshSortWrites) {
  const Enrichment add{"t", std::string("h"), "10.0.0.1"};
  const std::vector<std::string> shapes = {
      R"({"winlog.record_id":1,"event.kind":"a","winlog.channel":"S","host.ip":"x"})",
      R"({"winlog.record_ix":1,"event.kind":"a","winlog.channel":"S","host.ip":"x"})",
      R"({"winlog.record_i":1,"event.kind":"a","winlog.channel":"S","host.ip":"x"})",
      R"({"winlog.channel":1,"event.kind":"a","winlog.channel":"T","host.ip":"x"})",
      R"({"event.kind":"a","host.ip":"x","winlog.channel":"S","winlog.record_id":1})",
      R"({"b":1,"a":2,"d":3,"c":4})",
      R"({"b":1,"a":2,"c":3,"c":4})",
      R"({"host.hostname":"own","@timestamp":"own","a":1,"zz":"<"})",
      R"({"abcdefgh-2":1,"abcdefgh-1":2,"a":3})",
      R"({"abcdefgh-1":1,"abcdefgh-2":2,"a":3})",
      R"({"abcdefgh-1":1,"abcdefgh-1":2,"a":3})",
      R"({"a":1,"b":2,"b":3})",
  };
  RecordScratch shared;
  for (int i = 0; i < 80; ++i) {
    const std::string& line = shapes[static_cast<std::size_t>(i * 5 + i / 12) % shapes.size()];
    SCOPED_TRACE(line);
    std::string reused;
    std::string fresh;
    ASSERT_TRUE(appendEnrichedRecord(reused, line, add, shared));
    ASSERT_TRUE(appendEnrichedRecord(fresh, line, add));
    EXPECT_EQ(reused, fresh);
  }
  std::string out;
  ASSERT_TRUE(appendEnrichedRecord(out, shapes[3], add, shared));
  EXPECT_EQ(out, R"({"@timestamp":"t","event.kind":"a","host.hostname":"h","host.ip":"x","winlog.channel":"T"})");
  out.clear();
  ASSERT_TRUE(appendEnrichedRecord(out, shapes[7], add, shared));
  EXPECT_EQ(out, R"({"@timestamp":"own","a":1,"host.hostname":"own","host.ip":"10.0.0.1","zz":"\u003c"})");
  out.clear();
  ASSERT_TRUE(appendEnrichedRecord(out, shapes[11], add, shared));
  EXPECT_EQ(out, R"({"@timestamp":"t","a":1,"b":3,"host.hostname":"h","host.ip":"10.0.0.1"})");
}

// The added fields are written once for the records that share them, and anew when they change
// (each batch has its own time), on both the flat and the parser's path.
TEST(RecordWriter, AddedFieldsFollowEachEnrichment) {
  struct Step {
    Enrichment add;
    const char* fields;
  } steps[] = {
      {{"t1", std::string("h"), "10.0.0.1"}, R"("@timestamp":"t1",%s"host.hostname":"h","host.ip":"10.0.0.1")"},
      {{"t2", std::string("h"), "10.0.0.1"}, R"("@timestamp":"t2",%s"host.hostname":"h","host.ip":"10.0.0.1")"},
      {{"t2", std::nullopt, "10.0.0.1"}, R"("@timestamp":"t2",%s"host.ip":"10.0.0.1")"},
      {{"t2", std::string("<h>"), ""}, R"("@timestamp":"t2",%s"host.hostname":"\u003ch\u003e")"},
  };
  RecordScratch scratch;
  for (const auto& step : steps) {
    for (const auto& [line, member] : {std::pair{R"({"a":1})", R"("a":1,)"}, std::pair{R"({"a":[1]})", R"("a":[1],)"}}) {
      SCOPED_TRACE(std::string(step.fields) + " " + line);
      std::string want = step.fields;
      want.replace(want.find("%s"), 2, member);
      std::string out;
      ASSERT_TRUE(appendEnrichedRecord(out, line, step.add, scratch));
      EXPECT_EQ(out, "{" + want + "}");
    }
  }
}

}  // namespace
}  // namespace zarvo::pipeline
