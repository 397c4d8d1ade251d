// The operating system's service manager (the Windows service control manager).
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace zarvo::platform {

// Whether the service manager started this process. Never blocks for long.
Expected<bool> startedByServiceManager();

// Runs the service dispatcher until the service stops. `run` is the agent's run function; the
// context it gets is cancelled by a stop, shutdown or pre-shutdown request.
Expected<void> runServiceDispatcher(const std::function<void(const Context&)>& run);

Expected<void> installService(const std::string& executablePath);
Expected<void> removeService();

}  // namespace zarvo::platform
