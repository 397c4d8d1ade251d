// The IP Helper tables of TCP connections and UDP endpoints with their owning processes, IPv4
// and IPv6, as raw buffers (GetExtendedTcpTable class 5, GetExtendedUdpTable class 1), and the
// portable reading of them.
//
// Layouts, little-endian, a 32-bit row count first, rows packed after it:
//   TCP  IPv4: state, local address, local port, remote address, remote port, pid (6 x 32 bits)
//   UDP  IPv4: local address, local port, pid (3 x 32 bits)
//   TCP  IPv6: local address (16 bytes), local scope, local port, remote address (16 bytes),
//              remote scope, remote port, state, pid (56 bytes)
//   UDP  IPv6: local address (16 bytes), local scope, local port, pid (28 bytes)
// IPv4 addresses and every port sit in network order; a port in the low 16 bits of its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

enum class IpTableKind { Tcp, Udp, Tcp6, Udp6 };

inline bool isTcp(IpTableKind k) { return k == IpTableKind::Tcp || k == IpTableKind::Tcp6; }
inline bool isIpv6(IpTableKind k) { return k == IpTableKind::Tcp6 || k == IpTableKind::Udp6; }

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

// One table, sized then fetched. A busy host's table changes size between the two calls, so
// the buffer gets room for more rows and a fetch that still asks for more is tried again, a few
// times. Errors: "GetExtendedTcpTable sizing failed: %d" when the sizing call does not ask for a
// buffer (122), "GetExtendedTcpTable failed: %d" (GetExtendedUdpTable for UDP). A reported size
// under 4 bytes is an empty table.
Expected<std::vector<std::uint8_t>> readIpTable(IpTables& tables, IpTableKind kind);

struct IpTableRow {
  std::uint32_t state = 0;  // TCP only: 1 CLOSED ... 2 LISTEN ... 12 DELETE_TCB
  std::string localAddress;  // "10.0.0.5", "::1", "fe80::1"
  std::uint16_t localPort = 0;
  std::string remoteAddress;  // TCP only
  std::uint16_t remotePort = 0;
  std::uint32_t pid = 0;
};

// The rows that lie whole within the first `sizeBytes` bytes, at most the row count.
std::vector<IpTableRow> parseIpTable(IpTableKind kind, const std::uint8_t* data, std::size_t sizeBytes);

// An IPv6 address as text (RFC 5952: lower-case hex, the longest run of zero groups as "::",
// an IPv4-mapped address as ::ffff:a.b.c.d).
std::string ipv6Text(const std::uint8_t* bytes16);

}  // namespace zarvo::platform
