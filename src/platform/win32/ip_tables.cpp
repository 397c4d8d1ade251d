// The IP Helper tables: GetExtendedTcpTable (IPv4, TCP_TABLE_OWNER_PID_ALL) and
// GetExtendedUdpTable (IPv4, UDP_TABLE_OWNER_PID), unsorted, as raw buffers.
#include "platform/win32/win32.h"

#include <iphlpapi.h>

#include "platform/ip_tables.h"

namespace zarvo::platform {
namespace {

class Win32IpTables final : public IpTables {
 public:
  IpTableCall size(IpTableKind kind) override { return call(kind, nullptr, 0); }

  IpTableCall fetch(IpTableKind kind, std::vector<std::uint8_t>& buffer) override {
    return call(kind, buffer.data(), static_cast<DWORD>(buffer.size()));
  }

 private:
  static IpTableCall call(IpTableKind kind, void* buf, DWORD size) {
    const DWORD r = kind == IpTableKind::Tcp ? GetExtendedTcpTable(buf, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0)
                                             : GetExtendedUdpTable(buf, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    return IpTableCall{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(size)};
  }
};

}  // namespace

Expected<std::unique_ptr<IpTables>> newIpTables() { return std::unique_ptr<IpTables>(std::make_unique<Win32IpTables>()); }

}  // namespace zarvo::platform
