// The hand-over from the events task to the log followers: container events in a queue with
// room for a fixed number; a full queue drops the event, so the events task never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"

namespace zarvo::collectors::docker {

struct DockerEvent {
  std::string Action;
  std::string Type;
  std::string ID;
  std::string Name;
};

// Thread-safety: any thread; guarded by mu_.
class HandoverQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Offers the event without waiting; false when the queue is full and the event was dropped.
  bool tryPush(DockerEvent ev);

  enum class Wait { Event, Timeout, Cancelled };
  // The next event, waiting on the clock up to d: Event (out set), Timeout when d passed
  // without one, Cancelled when ctx ended first.
  Wait next(const Context& ctx, Clock& clock, Duration d, DockerEvent& out);

 private:
  std::mutex mu_;
  std::deque<DockerEvent> events_;
  std::optional<Context> waiter_;  // cancelled by a push, to wake the waiting reader
};

}  // namespace zarvo::collectors::docker
