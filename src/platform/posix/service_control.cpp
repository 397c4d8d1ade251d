#include "platform/service_control.h"

namespace zarvo::platform {

// Linux has no Windows service manager: the agent always runs in the foreground here (systemd
// runs it as a plain foreground process).
Expected<bool> startedByServiceManager() { return false; }

Expected<void> runServiceDispatcher(const std::function<void(const Context&)>&) {
  return fail(Error::unsupported("not started by a service manager"));
}

Expected<void> installService(const std::string&) {
  return fail(Error::unsupported("windows services are not available on this platform"));
}

Expected<void> removeService() {
  return fail(Error::unsupported("windows services are not available on this platform"));
}

}  // namespace zarvo::platform
