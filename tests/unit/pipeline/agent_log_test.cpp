/*
 * Tests StructuredLog and QueueEventWriter, the agent's internal logging and the forwarding of its
 * entries into the event queue. Outputs captures both sinks: queued receives forwarded records,
 * stdoutLines receives stdout lines, and stdoutFails makes the stdout writer report failure. The
 * tests expect the startup entry on stdout as JSON with a fixed key order, and the same entry in
 * the queue reshaped with log.level and agent fields. Only lines that carry a level are forwarded,
 * with control characters escaped.
 */
#include "pipeline/agent_log.h"

#include <gtest/gtest.h>

#include "fakes/test_support.h"

namespace zarvo {
namespace {

using nlohmann::json;

struct Outputs {
  std::vector<std::string> stdoutLines;
  std::vector<std::string> queued;
  bool stdoutFails = false;
  // Both callbacks capture this, so a StructuredLog made here must not outlive its Outputs.
  StructuredLog make(bool forwarding) {
    return StructuredLog(
        forwarding, [this](const std::string& l) { queued.push_back(l); },
        [this](const std::string& l) {
          // Returning false simulates a failed stdout write; the test below expects that failure
          // to keep the entry out of the queue as well.
          if (stdoutFails) return false;
          stdoutLines.push_back(l);
          return true;
        });
  }
};

TEST(StructuredLog, StartupEntryGoesToStdoutAndIntoTheQueueEachSetUp) {
  // Pretty output is unset, so stdout carries JSON that can be parsed.
  testing::ScopedEnv pretty("ZARVO_LOG_PRETTY", std::nullopt);
  Outputs out;
  auto log = out.make(true);
  log.InitStructuredLogging();
  // The second setup writes its own startup entry again, so two lines are expected in each output.
  log.InitStructuredLogging();
  ASSERT_EQ(out.stdoutLines.size(), 2u);
  // ordered_json keeps keys in the order written, which lets the key-order check below work.
  const auto entry = nlohmann::ordered_json::parse(out.stdoutLines[0]);
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "forward.internal", "time", "message"}));
  EXPECT_EQ(entry["message"], "structured internal log forwarding enabled");
  ASSERT_EQ(out.queued.size(), 2u);
  // The queue record is compared as parsed JSON, so only its content is checked, not its key
  // order.
  EXPECT_EQ(json::parse(out.queued[0]),
            json::parse(R"({"agent.name":"zarvo-agent","event.kind":"event","event.category":"agent",
                "event.type":"log","log.level":"info","message":"structured internal log forwarding enabled",
                "forward.internal":true})"));
}

TEST(StructuredLog, ForwardingOffPrettyOnAndFailedStdout) {
  {
    Outputs out;
    auto log = out.make(false);
    log.InitStructuredLogging();
    ASSERT_EQ(out.stdoutLines.size(), 1u);
    EXPECT_NE(out.stdoutLines[0].find("structured internal log forwarding disabled by env"), std::string::npos);
    EXPECT_TRUE(out.queued.empty());
  }
  {
    testing::ScopedEnv pretty("ZARVO_LOG_PRETTY", "1");
    Outputs out;
    auto log = out.make(true);
    log.InitStructuredLogging();
    log.log("info", "x");
    // With pretty output on, neither stdout nor the queue receives a line, not even for the
    // explicit log call.
    EXPECT_TRUE(out.stdoutLines.empty());
    EXPECT_TRUE(out.queued.empty());
  }
  Outputs out;
  out.stdoutFails = true;
  auto log = out.make(true);
  log.InitStructuredLogging();
  // A failed stdout write keeps the startup entry out of the queue too.
  EXPECT_TRUE(out.queued.empty());
}

TEST(QueueEventWriter, ForwardsOnlyEntriesWithALevel) {
  std::vector<std::string> queued;
  QueueEventWriter w(true, [&](const std::string& l) { queued.push_back(l); });
  // Lines with no level are dropped: plain text here, then a blank line.
  w.write("plain text line\n");
  w.write("  \n");
  w.write(R"({"level":"warn","message":"m","event.kind":"alert","time":"t","n":1})");
  w.write(R"("level" but not json <&>)");
  ASSERT_EQ(queued.size(), 2u);
  const json first = json::parse(queued[0]);
  EXPECT_EQ(first["event.kind"], "alert");
  EXPECT_EQ(first["log.level"], "warn");
  // The time field is dropped, level becomes log.level, and other fields such as n pass through
  // with their types.
  EXPECT_FALSE(first.contains("time"));
  EXPECT_EQ(first["n"], 1);
  // A line that mentions level but is not JSON is forwarded whole under raw.
  EXPECT_EQ(json::parse(queued[1])["raw"], R"("level" but not json <&>)");
  EXPECT_NE(queued[1].find("<&>"), std::string::npos);  // the pooled writer leaves HTML characters
}

TEST(QueueEventWriter, ControlCharactersInForwardedTextsAreEscaped) {
  std::vector<std::string> queued;
  QueueEventWriter w(true, [&](const std::string& l) { queued.push_back(l); });
  w.write(R"({"level":"info","message":"synced prod\nAPI Key Rotation: completed","mission.name":"a\u001b[2Jb","n":2})");
  w.write("\"level\" raw\rforged");
  ASSERT_EQ(queued.size(), 2u);
  const json first = json::parse(queued[0]);
  // The escaped newline arrives as the two characters backslash and n, so a forwarded message
  // cannot split into a second log line.
  EXPECT_EQ(first["message"], R"(synced prod\nAPI Key Rotation: completed)");
  // The escape character is written out as visible text rather than kept as a raw control byte.
  EXPECT_EQ(first["mission.name"], R"(a\x1b[2Jb)");
  EXPECT_EQ(first["n"], 2);
  // The raw carriage return is escaped the same way inside the raw field.
  EXPECT_EQ(json::parse(queued[1])["raw"], R"("level" raw\rforged)");
}

TEST(StructuredLog, SampleEventsOnRequest) {
  Outputs out;
  auto log = out.make(true);
  {
    testing::ScopedEnv off("ZARVO_EMIT_SAMPLES", "true");
    log.EmitSampleEventsIfRequested();
    // The value "true" is not taken as a request; only "1" queues the samples.
    EXPECT_TRUE(out.queued.empty());
  }
  testing::ScopedEnv on("ZARVO_EMIT_SAMPLES", "1");
  log.EmitSampleEventsIfRequested();
  ASSERT_EQ(out.queued.size(), 3u);
  EXPECT_EQ(json::parse(out.queued[0])["dataset"], "agent.test");
  // Compared as an exact string, which pins key order and number formatting, not just content.
  EXPECT_EQ(out.queued[1],
            R"({"dataset":"system.metric.sample","event.category":"host","event.kind":"metric","event.type":"info","memory.alloc_bytes":123456,"system.load.1":0.42})");
  EXPECT_EQ(json::parse(out.queued[2])["event.severity"], 5);
  // None of the samples carries @timestamp.
  for (const auto& l : out.queued) EXPECT_FALSE(json::parse(l).contains("@timestamp"));
}

}  // namespace
}  // namespace zarvo
