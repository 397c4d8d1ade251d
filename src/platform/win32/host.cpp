#include "platform/host.h"

#include <process.h>

namespace zarvo::platform {

// TODO(windows): GetComputerNameExW, GetAdaptersAddresses (interface order, flags, hardware
// addresses) and the CRT heap and GetProcessMemoryInfo figures.
Expected<std::string> SystemHostProbe::hostName() { return fail(Error::notImplementedOnPlatform("host name")); }

Expected<std::vector<NetworkInterface>> SystemHostProbe::interfaces() {
  return fail(Error::notImplementedOnPlatform("network interfaces"));
}

Expected<MemoryStats> SystemHostProbe::memoryStats() {
  return fail(Error::notImplementedOnPlatform("process memory statistics"));
}

int SystemHostProbe::processId() { return _getpid(); }

}  // namespace zarvo::platform
