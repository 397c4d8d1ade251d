// Interrupt and terminate signals as the run loop sees them: SIGINT/SIGTERM on Linux; console
// Ctrl+C, Ctrl+Break, close, log-off and shut-down events on Windows.
#pragma once

#include <functional>
#include <memory>

namespace zarvo::platform {

// Thread-safety: any thread.
class SignalWatch {
 public:
  virtual ~SignalWatch() = default;
  // True once when a signal arrived since the last call (room for one pending signal).
  // Never blocks.
  virtual bool takePending() = 0;
  // What to call when a signal arrives after which the system ends the process within seconds
  // (Windows console close, log-off and shut-down): the run loop ends the wait between its
  // passes at once, so that its shutdown fits in the time granted. Called on the signal's
  // thread; replaces an earlier one.
  virtual void setUrgentWake(std::function<void()> wake) { (void)wake; }
  // The run loop's shutdown is over. A watch that holds the process open until then (the
  // Windows console handler, which the system ends the process after) lets it go.
  virtual void markStopped() {}
};

struct SignalWatchOptions {
  // A service outlives the sessions of the users logged on: their log-off is no signal.
  bool ignoreLogoff = false;
};

// Subscribes to the signals; they no longer end the process while the watch lives.
std::unique_ptr<SignalWatch> watchShutdownSignals(SignalWatchOptions options = {});

}  // namespace zarvo::platform
