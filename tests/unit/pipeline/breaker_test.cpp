/*
 * Tests the upload circuit breaker built from uploadBreakerSettings and driven by a fake clock.
 * BreakerTest::call wraps execute around a function that counts attempts and succeeds or fails on
 * request, so a refused call shows as attempts not rising. The tests pin these numbers: the
 * breaker trips at three failures once the failure ratio passes one half, stays open for 30 s, and
 * admits three trial calls while half-open. A new counting period starts after 60 s.
 */
#include "pipeline/breaker.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  Expected<int> call(bool ok) {
    return breaker.execute<int>([&]() -> Expected<int> {
      ++attempts;
      if (ok) return 1;
      return fail(Error::unavailable("upload failed"));
    });
  }
  testing::FakeClock clock;
  // Members are built in declaration order, and clock is declared first, so the reference the
  // breaker takes is to a live clock.
  CircuitBreaker breaker{uploadBreakerSettings(), clock};
  int attempts = 0;
};

TEST_F(BreakerTest, TripsAtThreeFailuresThenRefusesUntilHalfOpen) {
  testing::LogCapture logs;
  EXPECT_FALSE(call(false));
  EXPECT_FALSE(call(false));
  EXPECT_EQ(breaker.state(), BreakerState::Closed);  // two requests are not enough to trip
  EXPECT_FALSE(call(false));
  EXPECT_EQ(breaker.state(), BreakerState::Open);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Circuit breaker 'log-upload': closed \xE2\x86\x92 open"}));

  // At 29 s the breaker is still open. The refused call never runs the function, so attempts stays
  // at 3.
  clock.advance(29s);
  auto refused = call(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "circuit breaker is open");
  EXPECT_EQ(attempts, 3);

  // One more second reaches 30 s, and the breaker reports half-open.
  clock.advance(1s);
  EXPECT_EQ(breaker.state(), BreakerState::HalfOpen);
  EXPECT_TRUE(call(true));
  EXPECT_TRUE(call(true));
  EXPECT_EQ(breaker.state(), BreakerState::HalfOpen);
  // The third successful trial closes the breaker.
  EXPECT_TRUE(call(true));
  EXPECT_EQ(breaker.state(), BreakerState::Closed);
  EXPECT_TRUE(logs.contains("Circuit breaker 'log-upload': open \xE2\x86\x92 half-open"));
  EXPECT_TRUE(logs.contains("Circuit breaker 'log-upload': half-open \xE2\x86\x92 closed"));
}

TEST_F(BreakerTest, HalfOpenFailureReopensAndExtraCallsAreRefused) {
  for (int i = 0; i < 3; ++i) (void)call(false);
  clock.advance(30s);
  // Three tickets in flight: the fourth call is refused.
  auto a = breaker.beforeCall(), b = breaker.beforeCall(), c = breaker.beforeCall();
  ASSERT_TRUE(a && b && c);
  auto d = breaker.beforeCall();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "too many requests");
  // A single failed ticket while half-open reopens the breaker at once, even with b and c still
  // outstanding.
  breaker.afterCall(*a, false);
  EXPECT_EQ(breaker.state(), BreakerState::Open);
}

TEST_F(BreakerTest, RatioAndCountingPeriod) {
  // 2 failures of 4 requests: ratio 0.5 stays closed; a third failure gives 3 of 5 = 0.6.
  (void)call(true);
  (void)call(false);
  (void)call(true);
  (void)call(false);
  EXPECT_EQ(breaker.state(), BreakerState::Closed);
  (void)call(false);
  EXPECT_EQ(breaker.state(), BreakerState::Open);

  // A separate breaker and clock, so the trip above does not carry over.
  testing::FakeClock clock2;
  CircuitBreaker fresh(uploadBreakerSettings(), clock2);
  auto run = [&](bool ok) {
    auto t = fresh.beforeCall();
    ASSERT_TRUE(t);
    fresh.afterCall(*t, ok);
  };
  run(false);
  run(false);
  clock2.advance(60s);  // a new counting period forgets the two failures
  run(false);
  // Only one failure falls in the new period, below the three needed to trip.
  EXPECT_EQ(fresh.state(), BreakerState::Closed);
}

}  // namespace
}  // namespace zarvo
