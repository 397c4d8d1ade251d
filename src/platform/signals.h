// Interrupt and terminate signals as the run loop sees them: SIGINT/SIGTERM on Linux; console
// Ctrl+C, Ctrl+Break, close, log-off and shut-down events on Windows.
#pragma once

#include <memory>

namespace zarvo::platform {

// Thread-safety: any thread.
class SignalWatch {
 public:
  virtual ~SignalWatch() = default;
  // True once when a signal arrived since the last call (room for one pending signal).
  // Never blocks.
  virtual bool takePending() = 0;
};

// Subscribes to the signals; they no longer end the process while the watch lives.
std::unique_ptr<SignalWatch> watchShutdownSignals();

}  // namespace zarvo::platform
