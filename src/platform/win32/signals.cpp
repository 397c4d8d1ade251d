#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/win32/console_signals.h"

namespace zarvo::platform {

namespace {

// Windows ends a process this long after a close event (5 s) or a log-off or shut-down event
// reached its handler (20 s, or less where the system is told to hurry); the handler lets go a
// little before that.
constexpr std::chrono::milliseconds kCloseGrace{4500};
constexpr std::chrono::milliseconds kEndSessionGrace{19000};

// What the handler and the current watch share. Never destroyed: a handler may still run on
// the system's thread while the process exits.
struct ConsoleState {
  std::atomic<bool> pending{false};
  std::mutex mu;
  std::condition_variable changed;
  bool watching = false;      // guarded by mu
  bool stopped = false;       // guarded by mu
  bool ignoreLogoff = false;  // guarded by mu
  std::function<void()> wake; // guarded by mu
};

ConsoleState& state() {
  static ConsoleState* s = new ConsoleState;
  return *s;
}

BOOL holdUntilStopped(std::chrono::milliseconds grace) {
  ConsoleState& st = state();
  std::function<void()> wake;
  {
    std::lock_guard lock(st.mu);
    if (!st.watching) return FALSE;  // no run loop to wait for: the default handler ends the process
    wake = st.wake;
  }
  st.pending.store(true);
  if (wake) wake();
  std::unique_lock lock(st.mu);
  st.changed.wait_for(lock, grace, [&] { return st.stopped || !st.watching; });
  return TRUE;
}

class ConsoleSignalWatch final : public SignalWatch {
 public:
  explicit ConsoleSignalWatch(SignalWatchOptions options) {
    ConsoleState& st = state();
    {
      std::lock_guard lock(st.mu);
      st.watching = true;
      st.stopped = false;
      st.ignoreLogoff = options.ignoreLogoff;
      st.wake = nullptr;
    }
    SetConsoleCtrlHandler(win32::onConsoleControl, TRUE);
  }
  ~ConsoleSignalWatch() override {
    SetConsoleCtrlHandler(win32::onConsoleControl, FALSE);
    ConsoleState& st = state();
    std::lock_guard lock(st.mu);
    st.watching = false;
    st.wake = nullptr;
    st.changed.notify_all();
  }
  bool takePending() override { return state().pending.exchange(false); }
  void setUrgentWake(std::function<void()> wake) override {
    std::lock_guard lock(state().mu);
    state().wake = std::move(wake);
  }
  void markStopped() override {
    ConsoleState& st = state();
    std::lock_guard lock(st.mu);
    st.stopped = true;
    st.changed.notify_all();
  }
};

}  // namespace

std::unique_ptr<SignalWatch> watchShutdownSignals(SignalWatchOptions options) {
  return std::make_unique<ConsoleSignalWatch>(options);
}

}  // namespace zarvo::platform

namespace zarvo::win32 {

BOOL WINAPI onConsoleControl(DWORD type) {
  using namespace zarvo::platform;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state().pending.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT: return holdUntilStopped(kCloseGrace);
    case CTRL_LOGOFF_EVENT: {
      bool ignore = false;
      {
        std::lock_guard lock(state().mu);
        ignore = state().ignoreLogoff;
      }
      if (ignore) return TRUE;  // handled: the default handler would end the service
      return holdUntilStopped(kEndSessionGrace);
    }
    case CTRL_SHUTDOWN_EVENT: return holdUntilStopped(kEndSessionGrace);
    default: return FALSE;
  }
}

}  // namespace zarvo::win32
