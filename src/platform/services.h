// The Windows service control manager, read only: list the Win32 services, their status and
// configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

struct CatalogServiceConfig {
  std::string displayName;
  std::string binaryPath;      // the executable with its arguments, as stored
  std::uint32_t startType = 0; // 0 boot ... 4 disabled
};

// One open service; closed on destruction.
// Thread-safety: one task.
class ServiceEntry {
 public:
  virtual ~ServiceEntry() = default;
  // The current state code (1 stopped ... 7 paused).
  virtual Expected<std::uint32_t> state() = 0;
  virtual Expected<CatalogServiceConfig> config() = 0;
};

// A connection to the manager; closed on destruction.
// Thread-safety: one task.
class ServiceCatalog {
 public:
  virtual ~ServiceCatalog() = default;
  // The names of all Win32 services, in every state.
  virtual Expected<std::vector<std::string>> listWin32Services() = 0;
  virtual Expected<std::unique_ptr<ServiceEntry>> open(const std::string& name) = 0;
};

// Thread-safety: any thread.
class ServiceManagerConnector {
 public:
  virtual ~ServiceManagerConnector() = default;
  // Connects to the local manager with the rights to list services; services are opened with
  // the rights to query their status and configuration, nothing more.
  virtual Expected<std::unique_ptr<ServiceCatalog>> connect() = 0;
};

// This OS's service manager; "not supported on this platform" where there is none.
Expected<std::unique_ptr<ServiceManagerConnector>> newServiceManagerConnector();

}  // namespace zarvo::platform
