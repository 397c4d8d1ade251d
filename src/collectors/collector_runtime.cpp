#include "collectors/collector_runtime.h"

#include <cstdint>

namespace zarvo::collectors {

void runTicker(const Context& ctx, Clock& clock, Duration interval, const std::function<void()>& fn) {
  // A fixed-rate ticker that holds at most one pending tick, so a run that overruns its period
  // is followed at once by one more, and the ticks missed beyond it are dropped.
  const MonoTime origin = clock.monotonicNow();
  std::int64_t k = 1;
  bool pending = false;
  for (;;) {
    if (pending) {
      if (ctx.cancelled()) return;
    } else if (clock.sleepUntil(ctx, origin + k * interval) == SleepResult::Cancelled) {
      return;
    }
    fn();
    const std::int64_t due = (clock.monotonicNow() - origin) / interval;
    pending = due >= k + 1;
    k = due + 1;
  }
}

}  // namespace zarvo::collectors
