#include "platform/process.h"

namespace zarvo::platform {

// TODO(windows): CreateProcessW with a Job Object (kill on close), pipes read through overlapped
// I/O, and the same stop sequence as POSIX.
ProcessResult SystemProcessRunner::run(const Context&, const ProcessSpec&) {
  ProcessResult result;
  result.startError = Error::notImplementedOnPlatform("process runner");
  return result;
}

}  // namespace zarvo::platform
