#include "platform/signals.h"

#include <atomic>

#include "platform/win32/win32.h"

namespace zarvo::platform {

namespace {

std::atomic<bool> gPending{false};

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gPending.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

class ConsoleSignalWatch final : public SignalWatch {
 public:
  ConsoleSignalWatch() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }
  ~ConsoleSignalWatch() override { SetConsoleCtrlHandler(onConsoleControl, FALSE); }
  bool takePending() override { return gPending.exchange(false); }
};

}  // namespace

std::unique_ptr<SignalWatch> watchShutdownSignals() { return std::make_unique<ConsoleSignalWatch>(); }

}  // namespace zarvo::platform
