#include "platform/process_exit.h"

#include "platform/win32/win32.h"

namespace zarvo::platform {

void exitNow(int code) {
  // ExitProcess would run every library's detach routine while the other threads are being
  // ended; TerminateProcess ends them all at once.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // only if the process could not terminate itself
}

}  // namespace zarvo::platform
