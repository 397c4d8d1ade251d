#include "pipeline/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_http.h"
#include "fakes/test_support.h"
#include "pipeline/record_writer.h"

namespace zarvo::pipeline {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(RecordWriter, EnrichesOnlyMissingKeysAndRewritesLikeTheBackendExpects) {
  Enrichment add{"2024-05-06T07:08:09Z", std::string("web-1"), "10.0.0.5"};
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":"x<y"})", R"({"@timestamp":"2024-05-06T07:08:09Z","a":"x\u003cy","b":1,"host.hostname":"web-1","host.ip":"10.0.0.5"})"},
      {R"({"@timestamp":"t","host.hostname":"h","host.ip":"i","n":5.0})", R"({"@timestamp":"t","host.hostname":"h","host.ip":"i","n":5})"},
      {R"({"n":12345678901234567890,"z":{"y":1,"x":[1e-7,true,null]},"dup":1,"dup":2,"@timestamp":"t"})",
       R"({"@timestamp":"t","dup":2,"host.hostname":"web-1","host.ip":"10.0.0.5","n":12345678901234567000,"z":{"x":[1e-7,true,null],"y":1}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendEnrichedRecord(out, c.line, add)) << c.line;
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  for (const char* bad : {"null", "[1]", R"({"a":1}})", R"({"a":1} {"b":2})", "{", R"({"a":1e400})"}) {
    EXPECT_FALSE(appendEnrichedRecord(out, bad, add)) << bad;
  }
  EXPECT_TRUE(out.empty());
  // Unknown host facts add no host keys; an empty host name is still added, an empty IP not.
  ASSERT_TRUE(appendEnrichedRecord(out, "{}", Enrichment{"t", std::nullopt, ""}));
  EXPECT_EQ(out, R"({"@timestamp":"t"})");
  out.clear();
  ASSERT_TRUE(appendEnrichedRecord(out, "{}", Enrichment{"t", std::string(), ""}));
  EXPECT_EQ(out, R"({"@timestamp":"t","host.hostname":""})");
}

TEST(ClassifyUploadResponse, FollowsTheStatusTable) {
  using Next = AttemptVerdict::Next;
  struct Case {
    int status;
    const char* retryAfter;
    int k;
    Next next;
    Duration wait;
    const char* error;
    const char* log;
  } cases[] = {
      {204, "", 1, Next::Success, 0s, "", ""},
      {429, "7", 1, Next::Retry, 7s, "rate limited by backend (429), retry in 7s (attempt 1/3)",
       "Backend rate limit (429), waiting 7s before retry"},
      {429, "0", 1, Next::Retry, 5s, "rate limited by backend (429), retry in 5s (attempt 1/3)", "Backend rate limit (429), waiting 5s before retry"},
      {429, "-1", 2, Next::Retry, 10s, "rate limited by backend (429), retry in 10s (attempt 2/3)", "Backend rate limit (429), waiting 10s before retry"},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1, Next::Retry, 5s, "rate limited by backend (429), retry in 5s (attempt 1/3)",
       "Backend rate limit (429), waiting 5s before retry"},
      {429, "90", 3, Next::Stop, 90s, "rate limited by backend (429), retry in 1m30s (attempt 3/3)",
       "Backend rate limit (429), waiting 1m30s before retry"},
      {401, "", 1, Next::Stop, 0s, "client error 401 (not retrying): nope",
       "WARNING: Authentication failed to backend (status 401). Check agent token"},
      {403, "", 1, Next::Stop, 0s, "client error 403 (not retrying): nope",
       "WARNING: Authentication failed to backend (status 403). Check agent token"},
      {404, "", 1, Next::Stop, 0s, "client error 404 (not retrying): nope", ""},
      {500, "", 1, Next::Retry, 2s, "server error (attempt 1/3): status=500", "Backend error 500, retrying in 2s"},
      {502, "", 2, Next::Retry, 4s, "server error (attempt 2/3): status=502", "Backend error 502, retrying in 4s"},
      {500, "", 3, Next::Stop, 6s, "server error (attempt 3/3): status=500", ""},
      {302, "", 1, Next::Retry, 2s, "server error (attempt 1/3): status=302", "Backend error 302, retrying in 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const AttemptVerdict v = classifyUploadResponse(c.status, c.retryAfter, "nope", c.k, 3);
    EXPECT_EQ(v.next, c.next);
    if (c.next == Next::Retry) {
      EXPECT_EQ(v.wait, c.wait);
    }
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.log, c.log);
  }
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    deps.http = &http;
    deps.apiUrl = "https://backend.test/api/v1/";
    deps.clock = &clock;
    deps.breaker = &breaker;
    deps.apiKey = &apiKey;
    deps.agentId = &agentId;
    deps.agentIdFile = dir.file("agent.id");
    deps.hostFacts = [] { return std::optional<UploadHostFacts>(UploadHostFacts{"web-1", "10.0.0.5"}); };
    deps.deadLetter = [this](std::string_view l) -> Expected<void> {
      deadLetters.emplace_back(l);
      return {};
    };
    deps.addSent = [this](std::int64_t n) { sent += n; };
    deps.addFailed = [this](std::int64_t n) { failed += n; };
    deps.uploadErrors = &errors;
  }

  // Runs the upload on a thread, advancing the fake clock through every sleep it asks for.
  Expected<void> upload(const std::vector<std::string>& lines, bool throughBreaker = true) {
    Uploader up(deps);
    std::optional<Expected<void>> result;
    std::atomic<bool> done{false};
    // Counted before the upload starts: its first sleep may come before this thread looks.
    std::size_t seen = clock.sleepHistory().size();
    std::thread t([&] {
      result = throughBreaker ? up.uploadLogs(Context::background(), lines)
                              : up.uploadLogsToBackend(Context::background(), lines);
      done = true;
    });
    while (!done) {
      if (clock.waitForSleepCalls(seen + 1, 10ms)) {
        ++seen;
        clock.advance(clock.sleepHistory().back());
      }
    }
    t.join();
    return *result;
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  testing::FakeHttpClient http;
  CircuitBreaker breaker{uploadBreakerSettings(), clock};
  SharedValue<std::string> apiKey{std::string("zk-key")};
  SharedValue<std::string> agentId{std::string("agent-1")};
  std::atomic<std::int64_t> errors{0};
  std::vector<std::string> deadLetters;
  std::int64_t sent = 0, failed = 0;
  UploadDeps deps;
};

TEST_F(UploadTest, SendsOneEnrichedArrayWithTheAgentHeaders) {
  testing::LogCapture logs;
  ASSERT_TRUE(upload({R"({"a":1})", "  ", "null", R"({"b":"<"})", "not json"}));
  const auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://backend.test/api/v1/ingest/agent-1/logs");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : reqs[0].headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "application/json"}, {"X-API-Key", "zk-key"}, {"X-Agent-ID", "agent-1"}}));
  const json body = json::parse(reqs[0].body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["host.hostname"], "web-1");
  EXPECT_EQ(body[0]["@timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_NE(reqs[0].body.find("\\u003c"), std::string::npos);
  EXPECT_EQ(deadLetters, (std::vector<std::string>{"null", "not json"}));
  EXPECT_TRUE(logs.contains("uploadLogsToBackend: filtered 2 malformed lines; sending 2 valid"));
  EXPECT_EQ(sent, 2);
}

TEST_F(UploadTest, AllMalformedSendsNothingAndSucceeds) {
  ASSERT_TRUE(upload({"[1]", "{", "null"}));
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(deadLetters.size(), 3u);
}

TEST_F(UploadTest, ThreeServerErrorsSleepTwoAndFourThenFail) {
  testing::LogCapture logs;
  http.respond(500);
  http.respond(500);
  http.respond(500);
  auto r = upload({R"({"a":1})", R"({"a":2})"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server error (attempt 3/3): status=500");
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{2s, 4s}));
  EXPECT_EQ(logs.count("Backend error 500, retrying in"), 2);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(errors.load(), 1);
}

TEST_F(UploadTest, RateLimitWaitsThenSucceedsAndNetworkErrorsRetry) {
  http.respond(429, "", {{"retry-after", "7"}});
  http.failWith(Error::unavailable("Post \"x\": connection refused"));
  http.respond(200);
  ASSERT_TRUE(upload({R"({"a":1})"}));
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{7s, 4s}));
  EXPECT_EQ(http.requests().size(), 3u);
}

TEST_F(UploadTest, ClientErrorsStopAtOnceAndMissingIdentityFailsWithoutRequest) {
  http.respond(404, "no such agent");
  auto r = upload({R"({"a":1})"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client error 404 (not retrying): no such agent");
  EXPECT_EQ(http.requests().size(), 1u);

  agentId.set("");
  testing::writeAll(dir.file("agent.id"), "  from-file\n");
  ASSERT_TRUE(upload({R"({"a":1})"}, false));
  EXPECT_EQ(http.requests().back().url, "https://backend.test/api/v1/ingest/from-file/logs");

  std::filesystem::remove(dir.file("agent.id"));
  r = upload({R"({"a":1})"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no agent id available for log upload");
  agentId.set("agent-1");
  apiKey.set("");
  r = upload({R"({"a":1})"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no agent token available for log upload");
  EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(UploadTest, TheBreakerRefusesAfterThreeFailedUploads) {
  for (int i = 0; i < 3; ++i) http.respond(400, "bad");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(upload({R"({"a":1})"}));
  auto r = upload({R"({"a":1})"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "circuit breaker is open");
  EXPECT_EQ(http.requests().size(), 3u);
}

TEST_F(UploadTest, ADeadLetterThatCannotBeWrittenFailsTheBatchWithoutSendingIt) {
  // Otherwise the malformed line would be in neither the dead-letter file nor its work file.
  deps.deadLetter = [](std::string_view) -> Expected<void> { return fail(Error::unavailable("disk full")); };
  auto r = upload({R"({"a":1})", "not json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write dead letter: disk full");
  EXPECT_TRUE(http.requests().empty());
}

}  // namespace
}  // namespace zarvo::pipeline
