#include "collectors/docker/handover_queue.h"

namespace zarvo::collectors::docker {

bool HandoverQueue::tryPush(DockerEvent ev) {
  std::lock_guard lock(mu_);
  if (events_.size() >= kCapacity) return false;
  events_.push_back(std::move(ev));
  if (waiter_) waiter_->cancel();
  return true;
}

HandoverQueue::Wait HandoverQueue::next(const Context& ctx, Clock& clock, Duration d, DockerEvent& out) {
  // The wait is a sleep on the clock that a push cuts short, so fake clocks drive it too.
  const Context wake = Context::withCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (!events_.empty()) {
      out = std::move(events_.front());
      events_.pop_front();
      return Wait::Event;
    }
    if (ctx.cancelled()) return Wait::Cancelled;
    waiter_ = wake;
  }
  clock.sleepFor(wake, d);
  std::lock_guard lock(mu_);
  waiter_.reset();
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Wait::Event;
  }
  return ctx.cancelled() ? Wait::Cancelled : Wait::Timeout;
}

}  // namespace zarvo::collectors::docker
