// The IP Helper tables of IPv4 TCP connections and UDP endpoints with their owning processes, as
// raw buffers; collectors/vulnerability/port_table parses them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

enum class IpTableKind { Tcp, Udp };

// What one call answered: the system's result code (0 success, 122 buffer too small) and the
// size it reported in bytes.
struct IpTableCall {
  std::uint32_t status = 0;
  std::uint32_t sizeBytes = 0;
};

// Thread-safety: any thread.
class IpTables {
 public:
  virtual ~IpTables() = default;
  // The sizing call: no buffer and a size of 0.
  virtual IpTableCall size(IpTableKind kind) = 0;
  // Fills buffer (its size is the size offered), unsorted.
  virtual IpTableCall fetch(IpTableKind kind, std::vector<std::uint8_t>& buffer) = 0;
};

// This OS's tables; "not supported on this platform" where there are none.
Expected<std::unique_ptr<IpTables>> newIpTables();

}  // namespace zarvo::platform
