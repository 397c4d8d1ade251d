// Error reports: one a minute on the injected clock, the exact request, the status handling, and
// the lock held across the exchange.
#include "control/error_report.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "fakes/fake_clock.h"
#include "fakes/fake_http.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHttpClient;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Fixture that wires the reporter to a fake clock, a fake HTTP client and a real agent id file in
// a temp folder. Each test builds its own ErrorReporter from deps, so the once-a-minute state
// starts fresh.
class ErrorReportTest : public ::testing::Test {
 protected:
  ErrorReportTest() {
    testing::writeAll(agentIdFile, "agent-1\n");
    deps.http = &http;
    deps.clock = &clock;
    deps.apiUrl = "https://backend.test/api/v1//";
    deps.agentIdFile = agentIdFile;
    deps.apiKey = &apiKey;
    deps.hostname = [] { return std::string("web-01"); };
  }

  std::size_t sent() const { return http.requests().size(); }

  TempDir dir;
  // Declared after dir because it is initialised from it, and members are built in declaration
  // order.
  const std::string agentIdFile = dir.file("agent.id");
  FakeClock clock;
  FakeHttpClient http;
  SharedValue<std::string> apiKey{std::string("zk-current")};
  // Unsets the debug switch for every test, so a successful report logs nothing unless a test sets
  // the switch again.
  ScopedEnv debug{"ZARVO_DEBUG", std::nullopt};
  ErrorReporterDeps deps;
};

TEST_F(ErrorReportTest, RequestCarriesTheReportAndTheCredentials) {
  ErrorReporter r(deps);
  r.reportAgentError("panic", "PANIC in heartbeatLoop: boom <&>");
  const auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://backend.test/api/v1/ingest/error");
  // Exactly three headers, in this order: the content type, the current shared API key, and the id
  // read from the file with its newline trimmed.
  ASSERT_EQ(reqs[0].headers.size(), 3u);
  EXPECT_EQ(reqs[0].headers[0].name, "Content-Type");
  EXPECT_EQ(reqs[0].headers[0].value, "application/json");
  EXPECT_EQ(reqs[0].headers[1].name, "X-API-Key");
  EXPECT_EQ(reqs[0].headers[1].value, "zk-current");
  EXPECT_EQ(reqs[0].headers[2].name, "X-Agent-ID");
  EXPECT_EQ(reqs[0].headers[2].value, "agent-1");
  // Keys come in alphabetical order. The timestamp is the fake clock's reading, since nothing has
  // advanced the clock yet.
  EXPECT_EQ(reqs[0].body,
            R"({"agent_id":"agent-1","agent_version":"1.0.0","error_message":"PANIC in heartbeatLoop: boom \u003c\u0026\u003e",)"
            R"("error_type":"panic","hostname":"web-01","timestamp":"2023-11-14T22:13:20Z"})");
}

// Suppressed calls do not restart the minute. If the call at 59 s had reset it, the call at 61 s
// would be only 2 s later and would be dropped too.
TEST_F(ErrorReportTest, OneReportAMinute) {
  ErrorReporter r(deps);
  r.reportAgentError("queue_stuck", "first");
  clock.advance(10s);
  r.reportAgentError("queue_stuck", "ten seconds later");
  EXPECT_EQ(sent(), 1u);
  clock.advance(49s);
  r.reportAgentError("queue_stuck", "59 s after the first");
  EXPECT_EQ(sent(), 1u);
  clock.advance(2s);
  r.reportAgentError("queue_stuck", "61 s after the first");
  ASSERT_EQ(sent(), 2u);
  EXPECT_NE(http.requests()[1].body.find("61 s after the first"), std::string::npos);
}

TEST_F(ErrorReportTest, WithoutAnAgentIdTheMinuteIsStillUsed) {
  // With no id file, the first call still takes the minute. The file written 30 s later therefore
  // lets nothing out until 61 s.
  std::filesystem::remove(agentIdFile);
  ErrorReporter r(deps);
  r.reportAgentError("panic", "before enrollment");
  clock.advance(30s);
  testing::writeAll(agentIdFile, "agent-1");
  r.reportAgentError("panic", "file appeared meanwhile");
  EXPECT_EQ(sent(), 0u);
  clock.advance(31s);
  r.reportAgentError("panic", "a minute later");
  EXPECT_EQ(sent(), 1u);

  // An id made only of white space counts as no id: 60 s later the window is open again, but
  // nothing is sent.
  testing::writeAll(agentIdFile, " \n");
  clock.advance(60s);
  r.reportAgentError("panic", "blank id");
  EXPECT_EQ(sent(), 1u);
}

// Of the statuses tried, only 200, 201 and 204 count as sent, and a success is logged only with
// ZARVO_DEBUG set. Other statuses and the two transport error kinds each get their own log line.
TEST_F(ErrorReportTest, OutcomesAreLogged) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the transport fails
    std::optional<Error> error;
    bool debug;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"200", 200, std::nullopt, false, {}},
      {"204 with debug", 204, std::nullopt, true, {"Error report sent: queue_stale - m"}},
      {"201 with debug", 201, std::nullopt, true, {"Error report sent: queue_stale - m"}},
      {"202", 202, std::nullopt, false, {"error report failed with status: 202"}},
      {"500", 500, std::nullopt, false, {"error report failed with status: 500"}},
      {"transport", std::nullopt, Error::unavailable("Post \"u\": EOF"), false,
       {"failed to send error report: Post \"u\": EOF"}},
      {"request not built", std::nullopt, Error::invalidArgument("Post \"u\": unsupported protocol scheme \"\""), false,
       {"failed to create error report request: Post \"u\": unsupported protocol scheme \"\""}},
  };
  ErrorReporter r(deps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      http.respond(*c.status, "");
    } else {
      http.failWith(*c.error);
    }
    ScopedEnv dbg("ZARVO_DEBUG", c.debug ? std::optional<std::string>("1") : std::nullopt);
    LogCapture log;
    r.reportAgentError("queue_stale", "m");
    EXPECT_EQ(log.lines(), c.lines);
    // Moves past the minute so the next case is not swallowed by the rate limit.
    clock.advance(60s);
  }
}

// Holds every request until released.
class GatedHttpClient final : public platform::HttpClient {
 public:
  // Counts the entry and wakes waiters before blocking, so waitEntered can see a caller parked
  // inside the exchange. Every call answers 200 once the gate is opened.
  Expected<platform::HttpResponse> send(const Context&, const platform::HttpRequest&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return platform::HttpResponse{200, {}, ""};
  }
  // Gives up after 5 s of real time even if n callers never arrive, so the later checks fail
  // instead of hanging.
  void waitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });  // real-time: bounded test wait
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The second call still running after 50 ms shows that the reporter holds its lock while the first
// request is in flight. Once released, it finds the minute used, so send is entered only once.
TEST_F(ErrorReportTest, SecondCallerWaitsForTheExchangeAndFindsTheMinuteUsed) {
  GatedHttpClient gated;
  deps.http = &gated;
  ErrorReporter r(deps);
  auto first = std::async(std::launch::async, [&] { r.reportAgentError("panic", "one"); });
  gated.waitEntered(1);
  auto second = std::async(std::launch::async, [&] { r.reportAgentError("panic", "two"); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // real-time: bounded test wait
  gated.open();
  first.get();
  second.get();
  EXPECT_EQ(gated.entered(), 1);
}

}  // namespace
}  // namespace zarvo
