/*
 * Runs the breaker described in breaker.h. Its state is brought up to date from the clock each
 * time it is asked, so nothing runs on a timer. beforeCall counts the call and hands out the
 * current generation as a ticket. afterCall ignores any result whose ticket comes from an earlier
 * generation. Every state change, and every end of a closed counting period, starts a new
 * generation: the counts are cleared and a new expiry is set.
 */
#include "pipeline/breaker.h"

#include "core/log.h"

namespace zarvo {

const char* breakerStateName(BreakerState s) {
  switch (s) {
    case BreakerState::Closed: return "closed";
    case BreakerState::HalfOpen: return "half-open";
    case BreakerState::Open: return "open";
  }
  return "unknown";
}

CircuitBreaker::CircuitBreaker(BreakerSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  // With zero, every half-open call would be refused and, with no expiry in half-open, the breaker
  // could never leave it.
  if (settings_.maxHalfOpenCalls == 0) settings_.maxHalfOpenCalls = 1;
  if (!settings_.readyToTrip) {
    // The default trips on the sixth consecutive failure.
    settings_.readyToTrip = [](const BreakerCounts& c) { return c.consecutiveFailures > 5; };
  }
  std::lock_guard lock(mu_);
  newGenerationLocked(clock_.monotonicNow());
}

void CircuitBreaker::newGenerationLocked(MonoTime now) {
  ++generation_;
  counts_ = {};
  hasExpiry_ = false;
  // Only closed (with a counting period) and open expire; half-open waits for call results.
  switch (state_) {
    case BreakerState::Closed:
      if (settings_.countingPeriod > Duration::zero()) {
        expiry_ = now + settings_.countingPeriod;
        hasExpiry_ = true;
      }
      break;
    case BreakerState::Open:
      expiry_ = now + settings_.openTime;
      hasExpiry_ = true;
      break;
    case BreakerState::HalfOpen:
      break;
  }
}

void CircuitBreaker::setStateLocked(BreakerState s, MonoTime now) {
  if (state_ == s) return;
  const BreakerState prev = state_;
  state_ = s;
  newGenerationLocked(now);
  plainlog::logf("Circuit breaker '%s': %s \xE2\x86\x92 %s", settings_.name, breakerStateName(prev),
                 breakerStateName(s));
}

BreakerState CircuitBreaker::currentStateLocked(MonoTime now) {
  // A closed breaker past its period only clears its counts and stays closed; an open one moves to
  // half-open.
  if (hasExpiry_ && expiry_ <= now) {
    if (state_ == BreakerState::Closed) {
      newGenerationLocked(now);
    } else if (state_ == BreakerState::Open) {
      setStateLocked(BreakerState::HalfOpen, now);
    }
  }
  return state_;
}

Expected<CircuitBreaker::Ticket> CircuitBreaker::beforeCall() {
  std::lock_guard lock(mu_);
  const BreakerState s = currentStateLocked(clock_.monotonicNow());
  if (s == BreakerState::Open) return fail(Error::unavailable("circuit breaker is open"));
  if (s == BreakerState::HalfOpen && counts_.requests >= settings_.maxHalfOpenCalls) {
    return fail(Error::unavailable("too many requests"));
  }
  ++counts_.requests;
  return Ticket{generation_};
}

void CircuitBreaker::afterCall(Ticket t, bool success) {
  std::lock_guard lock(mu_);
  const MonoTime now = clock_.monotonicNow();
  const BreakerState s = currentStateLocked(now);
  // The state check above may already have started a new generation, which is why it runs before
  // this comparison.
  if (t.generation != generation_) return;  // counted in a period that has ended
  if (success) {
    ++counts_.totalSuccesses;
    ++counts_.consecutiveSuccesses;
    counts_.consecutiveFailures = 0;
    // With maxHalfOpenCalls of 3, the third success in a row closes the breaker.
    if (s == BreakerState::HalfOpen && counts_.consecutiveSuccesses >= settings_.maxHalfOpenCalls) {
      setStateLocked(BreakerState::Closed, now);
    }
    return;
  }
  ++counts_.totalFailures;
  ++counts_.consecutiveFailures;
  counts_.consecutiveSuccesses = 0;
  if (s == BreakerState::Closed) {
    if (settings_.readyToTrip(counts_)) setStateLocked(BreakerState::Open, now);
  } else if (s == BreakerState::HalfOpen) {
    setStateLocked(BreakerState::Open, now);
  }
}

BreakerState CircuitBreaker::state() {
  std::lock_guard lock(mu_);
  return currentStateLocked(clock_.monotonicNow());
}

BreakerSettings uploadBreakerSettings() {
  BreakerSettings s;
  s.name = "log-upload";
  s.maxHalfOpenCalls = 3;
  s.countingPeriod = std::chrono::seconds(60);
  s.openTime = std::chrono::seconds(30);
  s.readyToTrip = [](const BreakerCounts& c) {
    // Here requests counts admitted calls, finished or not; 3 failures in 5 gives 0.6 and trips,
    // while 2 failures in 2 does not.
    return c.requests >= 3 && static_cast<double>(c.totalFailures) / c.requests >= 0.6;
  };
  return s;
}

}  // namespace zarvo
