/*
 * Turns SIGINT and SIGTERM into a flag that is polled with takePending, and restores the earlier
 * handlers when the watch is destroyed.
 */
#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace zarvo::platform {

namespace {

std::atomic<bool> gPending{false};

// The handler only stores to an atomic flag, which every watch shares.
extern "C" void onShutdownSignal(int) { gPending.store(true); }

class PosixSignalWatch final : public SignalWatch {
 public:
  PosixSignalWatch() {
    struct sigaction sa {};
    sa.sa_handler = onShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~PosixSignalWatch() override {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  // exchange clears the flag, so a burst of signals is reported once.
  bool takePending() override { return gPending.exchange(false); }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

std::unique_ptr<SignalWatch> watchShutdownSignals(SignalWatchOptions) { return std::make_unique<PosixSignalWatch>(); }

}  // namespace zarvo::platform
