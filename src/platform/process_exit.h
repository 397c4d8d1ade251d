// Ending the agent's own process.
#pragma once

namespace zarvo::platform {

// Ends this process at once with `code`: no destructors, no exit handlers and, on Windows, no
// library detach notifications. The caller flushes what it wrote first. The agent's tasks end
// with the process; letting the runtime tear down libraries while they still run (a WebSocket
// read, a TLS context, a clock thread) crashed the process at exit under Wine now and then.
[[noreturn]] void exitNow(int code);

}  // namespace zarvo::platform
