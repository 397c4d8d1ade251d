/*
 * Tests the environment readers for integers, durations, switches and text, the compact duration
 * format and its parser, the queue path list, and the two settings readers. Each case sets one
 * variable through ScopedEnv and reads it back, so variables are restored between cases. The last
 * test checks each side's own fallback queue path and that the core init steps run in a fixed
 * order.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include "core/duration.h"
#include "core/settings.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A leading integer after spaces and an optional plus is read and trailing text is ignored. Zero,
// negative, non-numeric, "0x10" (which reads as 0) and overflowing values all fall back to 100;
// INT64_MAX itself is kept.
TEST(AtoiEnv, ReadsLeadingIntegerOrDefault) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {std::nullopt, 100}, {"", 100},   {"0", 100},     {"-5", 100},    {"abc", 100},
      {"250x", 250},       {"10s", 10}, {"0x10", 100},  {"  +42", 42},  {"99999999999999999999", 100},
      {"9223372036854775807", 9223372036854775807LL},   {"- 5", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("ZARVO_TEST_INT", c.value);
    EXPECT_EQ(AtoiEnv("ZARVO_TEST_INT", 100), c.want);
  }
}

// Duration texts with units, fractions and signs are read, and negatives are kept, unlike AtoiEnv.
// An unknown unit ("1d"), a bare unit and an overflowing hour count fall back to the default.
TEST(DurationEnv, AcceptsDurationTextsOnly) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {std::nullopt, 5s}, {"", 5s},       {"5", 5s},           {"2s", 2s},        {"0", 0s},
      {"1m30s", 90s},     {"-3s", -3s},   {"300ms", 300ms},    {"1.5s", 1500ms},  {"2h45m", 165min},
      {"1.5µs", 1500ns},  {"abc", 5s},    {"s", 5s},           {"1.s", 1s},       {".5s", 500ms},
      {"1d", 5s},         {"+1h", 1h},    {"9999999999h", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("ZARVO_TEST_DUR", c.value);
    EXPECT_EQ(DurationEnv("ZARVO_TEST_DUR", 5s), c.want);
  }
}

// Only the exact text "1" turns the switch on; unset or empty keep the default, and any other
// text, even "true", turns it off.
TEST(SwitchEnv, OnlyTheSingleCharacterOneIsOn) {
  struct Case {
    std::optional<std::string> value;
    bool defaultOn;
    bool want;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, true}, {"1", false, true},
      {"true", true, false},      {"yes", true, false},         {"01", true, false}, {"1 ", true, false},
      {"0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("ZARVO_TEST_SWITCH", c.value);
    EXPECT_EQ(switchEnv("ZARVO_TEST_SWITCH", c.defaultOn), c.want);
  }
}

// An empty value means the default, and values keep their spaces. wordEnv lower-cases its value.
TEST(Getenv, EmptyMeansDefaultAndValuesAreNotTrimmed) {
  {
    ScopedEnv env("ZARVO_TEST_TEXT", "");
    EXPECT_EQ(Getenv("ZARVO_TEST_TEXT", "def"), "def");
  }
  ScopedEnv env("ZARVO_TEST_TEXT", " a b ");
  EXPECT_EQ(Getenv("ZARVO_TEST_TEXT", "def"), " a b ");
  EXPECT_EQ(wordEnv("ZARVO_TEST_TEXT", "x"), " a b ");
  ScopedEnv word("ZARVO_TEST_WORD", "BuRsT");
  EXPECT_EQ(wordEnv("ZARVO_TEST_WORD", "x"), "burst");
}

// No cache: the second read sees the new value.
TEST(DebugEnabled, IsReadOnEveryCall) {
  ScopedEnv off("ZARVO_DEBUG", std::nullopt);
  EXPECT_FALSE(debugEnabled());
  ScopedEnv on("ZARVO_DEBUG", "1");
  EXPECT_TRUE(debugEnabled());
}

TEST(Duration, FormatsInTheCompactForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {5s, "5s"},         {90s, "1m30s"},          {2500ms, "2.5s"},
      {120s, "2m0s"},      {3600s, "1h0m0s"},  {300ms, "300ms"},        {1500ns, "1.5µs"},
      {999ns, "999ns"},    {-5s, "-5s"},       {3723500ms, "1h2m3.5s"}, {1ms, "1ms"},
  };
  // Each string is also parsed back to its duration, so format and parse agree on every case.
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    EXPECT_EQ(parseDuration(c.want), c.d) << c.want;
  }
}

TEST(QueuePaths, SplitTrimAndFallBack) {
  // The input is split on commas, each part trimmed and empties dropped; when nothing is left, the
  // fallback is used.
  EXPECT_EQ(parseQueuePaths(" a.jsonl ,, b.jsonl ", "fb"), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(parseQueuePaths(" , ", "fb"), (std::vector<std::string>{"fb"}));
  EXPECT_EQ(parseQueuePaths("", "fb"), (std::vector<std::string>{"fb"}));
}

// With the queue variable holding only a comma and spaces, the collector and core settings each
// fall back to a different default path. "true" leaves the log forwarding switch off, as switchEnv
// only accepts "1". agentIdFile is still empty when the HTTP client is built and set by the time
// the key loads.
TEST(Settings, BothSidesFallBackDifferentlyAndReadTheirDefaults) {
  ScopedEnv q("ZARVO_QUEUE", " , ");
  ScopedEnv api("API_URL", std::nullopt);
  ScopedEnv hb("ZARVO_HEARTBEAT_INTERVAL", "1m30s");
  ScopedEnv fwd("ZARVO_FORWARD_INTERNAL_LOGS", "true");
  const auto collector = readCollectorSettings();
  EXPECT_EQ(collector.primaryQueue, "/var/lib/zarvo-brevanter/queue.jsonl");
  EXPECT_FALSE(collector.forwardInternalLogs);
  std::vector<std::string> order;
  CoreInitSteps steps;
  steps.buildAgentHttpClient = [&](const CoreSettings& s) {
    order.push_back("client");
    EXPECT_TRUE(s.agentIdFile.empty());
  };
  steps.loadApiKey = [&](const CoreSettings& s) {
    order.push_back("key");
    EXPECT_FALSE(s.agentIdFile.empty());
  };
  steps.buildUploadBreaker = [&](const CoreSettings&) { order.push_back("breaker"); };
  const auto core = readCoreSettings(steps, realClock());
  EXPECT_EQ(core.primaryQueue, "/usr/local/var/zarvo-brevanter/queue.jsonl");
  EXPECT_EQ(core.heartbeatInterval, 90s);
  EXPECT_EQ(core.metricsInterval, 10s);
  EXPECT_EQ(core.apiUrl, "https://api.zarvo.io/api/v1");
  EXPECT_EQ(order, (std::vector<std::string>{"client", "key", "breaker"}));
}

}  // namespace
}  // namespace zarvo
