// A three-state circuit breaker (closed, open, half-open) on the injected clock.
//
// Closed: calls pass and are counted; counts are cleared at the end of each counting period,
// and after each failure the trip rule decides whether to open. Open: calls fail at once with
// "circuit breaker is open" until the open time has passed; then half-open. Half-open: up to
// maxHalfOpenCalls calls pass; that many consecutive successes close the breaker, any failure
// opens it again, and further calls fail with "too many requests".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace zarvo {

struct BreakerCounts {
  std::uint32_t requests = 0;
  std::uint32_t totalSuccesses = 0;
  std::uint32_t totalFailures = 0;
  std::uint32_t consecutiveSuccesses = 0;
  std::uint32_t consecutiveFailures = 0;
};

struct BreakerSettings {
  std::string name;
  std::uint32_t maxHalfOpenCalls = 1;
  Duration countingPeriod = Duration::zero();  // zero: counts are never cleared while closed
  Duration openTime = std::chrono::seconds(60);
  std::function<bool(const BreakerCounts&)> readyToTrip;
};

enum class BreakerState { Closed, HalfOpen, Open };
const char* breakerStateName(BreakerState s);

// Thread-safety: any thread; guarded by mu_. The state-change line is written under the lock.
class CircuitBreaker {
 public:
  CircuitBreaker(BreakerSettings settings, Clock& clock);

  // Lets a call through (a ticket to hand to afterCall) or refuses it with the breaker's error.
  struct Ticket {
    std::uint64_t generation;
  };
  Expected<Ticket> beforeCall();
  void afterCall(Ticket t, bool success);

  // Runs fn through the breaker: refused calls return the breaker's error without running fn.
  template <typename T>
  Expected<T> execute(const std::function<Expected<T>()>& fn) {
    auto ticket = beforeCall();
    if (!ticket) return fail(ticket.error());
    Expected<T> r = fn();
    afterCall(*ticket, r.has_value());
    return r;
  }

  BreakerState state();

 private:
  BreakerState currentStateLocked(MonoTime now);
  void setStateLocked(BreakerState s, MonoTime now);
  void newGenerationLocked(MonoTime now);

  BreakerSettings settings_;
  Clock& clock_;
  std::mutex mu_;
  BreakerState state_ = BreakerState::Closed;
  std::uint64_t generation_ = 0;
  BreakerCounts counts_;
  MonoTime expiry_{};  // end of the counting period (closed) or of the open time (open)
  bool hasExpiry_ = false;
};

// The process's upload breaker settings: "log-upload", 3 half-open calls, 60 s counting period,
// 30 s open, trips at >= 3 requests with a failure ratio >= 0.6.
BreakerSettings uploadBreakerSettings();

}  // namespace zarvo
