/*
 * Implements the cancellation tree. Each Context handle shares a State whose finish() records the
 * end state once and drains the registered callbacks. A child links to its parent through an
 * onCancel callback that the child stores in parentLink, so finishing a parent finishes every
 * linked child before finish returns. CancelRegistration holds the state and a callback id, and
 * unregistering waits for that callback when it is running on another thread. withDeadline adds a
 * clock timer that the state owns.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zarvo {

// The shared part of a context: its end state and the callbacks to run when it ends.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<unsigned long long, std::function<void()>> callbacks;
  unsigned long long nextId = 1;
  unsigned long long running = 0;
  std::thread::id runningThread;

  CancelRegistration parentLink;  // our callback in the parent, dropped with us
  std::unique_ptr<Timer> deadlineTimer;

  // Only the first call counts. Callbacks run in id order, one at a time, with the lock released
  // so they can call back into this state. running and runningThread name the callback in flight
  // so unregister can wait for it. A callback added during the drain sees done and runs inline in
  // onCancel, so the map only shrinks here.
  void finish(const Error& errValue, const Error& causeValue) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = errValue;
    cause = causeValue;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      const auto id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      runningThread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      runningThread = {};
      cv.notify_all();
    }
  }

  // A successful erase means the callback never ran. A callback that drops its own registration,
  // on the same thread, must not wait for itself. Otherwise this blocks until the drain has moved
  // past this id, which is at once when it already has.
  void unregister(unsigned long long id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (runningThread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running != id; });
  }
};

CancelRegistration::CancelRegistration(std::shared_ptr<void> state, unsigned long long id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) {
    static_cast<Context::State*>(state_.get())->unregister(id_);
    state_.reset();
  }
  id_ = 0;
}

Context Context::background() { return Context(nullptr); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  if (parent.state_) {
    std::weak_ptr<State> weak = child;
    State* p = parent.state_.get();
    // The child is held weakly so the parent's list does not keep it alive. The child copies err
    // and cause from the parent, falling back to Cancelled. If the parent has already ended, this
    // runs now and the child starts out cancelled.
    child->parentLink = parent.onCancel([weak, p] {
      auto c = weak.lock();
      if (!c) return;
      std::optional<Error> e, cause;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        cause = p->cause;
      }
      c->finish(e.value_or(Error::cancelled()), cause.value_or(Error::cancelled()));
    });
  }
  return Context(std::move(child));
}

Context Context::withDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  Context ctx = withCancel(parent);
  if (ctx.cancelled()) return ctx;
  // A deadline at or before now cancels at once, and no timer is created.
  if (deadline <= clock.monotonicNow()) {
    ctx.cancelWith(Error::deadlineExceeded());
    return ctx;
  }
  std::weak_ptr<State> weak = ctx.state_;
  ctx.state_->deadlineTimer = clock.createTimer([weak] {
    if (auto s = weak.lock()) s->finish(Error::deadlineExceeded(), Error::deadlineExceeded());
  });
  ctx.state_->deadlineTimer->armAt(deadline);
  return ctx;
}

void Context::cancelWith(Error cause) const {
  if (!state_) return;
  const Error e = cause.isDeadlineExceeded() ? Error::deadlineExceeded() : Error::cancelled();
  state_->finish(e, cause);
}

bool Context::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      const auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace zarvo
