// Context: the cancellation tree. A cheap copyable handle over shared state, after Go's context.
//
// Cancelling a context cancels its children before cancel() returns; a child whose last handle
// goes away detaches from its parent. Everything that blocks takes `const Context&` first and
// returns early, saying why, when the context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error.h"

namespace zarvo {

// Keeps an onCancel callback registered while it lives. Destroying it unregisters the callback;
// if the callback is running on another thread at that moment, the destructor waits for it.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<void> state, unsigned long long id);
  std::shared_ptr<void> state_;
  unsigned long long id_ = 0;
};

// Thread-safety: any thread.
class Context {
 public:
  // A context that is never cancelled.
  static Context background();
  static Context withCancel(const Context& parent);
  // Cancelled with DeadlineExceeded when the clock's monotonic time reaches the deadline.
  static Context withDeadline(const Context& parent, Clock& clock, MonoTime deadline);
  static Context withTimeout(const Context& parent, Clock& clock, Duration d) {
    return withDeadline(parent, clock, clock.monotonicNow() + d);
  }

  // Idempotent: only the first call's cause is kept.
  void cancel() const { cancelWith(Error::cancelled()); }
  void cancelWith(Error cause) const;

  bool cancelled() const;
  // Empty while live; then Cancelled or DeadlineExceeded.
  std::optional<Error> err() const;
  // What ended the context (the cause given to cancelWith, or the parent's cause).
  std::optional<Error> cause() const;

  // Runs fn once when the context ends: at once (on this thread) when it already has.
  CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  friend class CancelRegistration;
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zarvo
