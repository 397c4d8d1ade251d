// The IP Helper tables: GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) and GetExtendedUdpTable
// (UDP_TABLE_OWNER_PID), IPv4 and IPv6, unsorted, as raw buffers.
#include "platform/win32/win32.h"

#include <iphlpapi.h>

#include "platform/ip_tables.h"

namespace zarvo::platform {
namespace {

// Serves the size query and the fetch through one call: size() passes a null buffer of length zero
// so the API reports the length it needs, and fetch() passes the caller's buffer at its current
// size.
class Win32IpTables final : public IpTables {
 public:
  IpTableCall size(IpTableKind kind) override { return call(kind, nullptr, 0); }

  IpTableCall fetch(IpTableKind kind, std::vector<std::uint8_t>& buffer) override {
    return call(kind, buffer.data(), static_cast<DWORD>(buffer.size()));
  }

 private:
  static IpTableCall call(IpTableKind kind, void* buf, DWORD size) {
    const ULONG family = isIpv6(kind) ? AF_INET6 : AF_INET;
    const DWORD r = isTcp(kind) ? GetExtendedTcpTable(buf, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)
                                : GetExtendedUdpTable(buf, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    // Returns the raw status together with the size the API wrote back, which after an undersized
    // call is the length required.
    return IpTableCall{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(size)};
  }
};

}  // namespace

Expected<std::unique_ptr<IpTables>> newIpTables() { return std::unique_ptr<IpTables>(std::make_unique<Win32IpTables>()); }

}  // namespace zarvo::platform
