#include "platform/service_control.h"

namespace zarvo::platform {

// TODO(service): the service control manager glue (dispatcher, handler, install and removal).
Expected<bool> startedByServiceManager() { return false; }

Expected<void> runServiceDispatcher(const std::function<void(const Context&)>&) {
  return fail(Error::notImplementedOnPlatform("windows service"));
}

Expected<void> installService(const std::string&) {
  return fail(Error::notImplementedOnPlatform("windows service"));
}

Expected<void> removeService() { return fail(Error::notImplementedOnPlatform("windows service")); }

}  // namespace zarvo::platform
