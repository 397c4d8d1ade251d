// The console control handler behind watchShutdownSignals, for tests that call it directly
// (GenerateConsoleCtrlEvent needs a console, which CI does not have).
#pragma once

#include "platform/win32/win32.h"

namespace zarvo::win32 {

// Ctrl+C and Ctrl+Break: the signal is pending, and the handler returns at once. Console
// close, log-off and shut-down: Windows ends the process as soon as the handler returns, so it
// marks the signal pending, wakes the run loop and returns only once the run loop's shutdown is
// over (SignalWatch::markStopped), or when the time Windows grants for the event is nearly up.
// A service's watch takes log-off as no signal.
BOOL WINAPI onConsoleControl(DWORD type);

}  // namespace zarvo::win32
