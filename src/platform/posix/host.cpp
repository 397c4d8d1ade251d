#include "platform/host.h"

#include <ifaddrs.h>
#include <limits.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace zarvo::platform {

Expected<std::string> SystemHostProbe::hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    const int err = errno;
    return fail(Error::unavailable(std::string("gethostname: ") + std::strerror(err)));
  }
  return std::string(buf);
}

Expected<std::vector<NetworkInterface>> SystemHostProbe::interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return fail(Error::unavailable(std::string("getifaddrs: ") + std::strerror(err)));
  }
  // getifaddrs gives one entry per interface and address family; gather them per interface.
  std::map<std::string, NetworkInterface> byName;
  std::vector<std::string> firstSeen;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, inserted] = byName.try_emplace(a->ifa_name);
    NetworkInterface& ni = it->second;
    if (inserted) {
      ni.name = a->ifa_name;
      ni.addresses.emplace();
      firstSeen.push_back(ni.name);
    }
    ni.up = (a->ifa_flags & IFF_UP) != 0;
    ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        const auto len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        const bool nonZero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
        if (nonZero) ni.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        ni.addresses->push_back({std::vector<std::uint8_t>(b, b + 4)});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        ni.addresses->push_back({std::vector<std::uint8_t>(b, b + 16)});
        break;
      }
      default: break;
    }
  }
  ::freeifaddrs(list);

  std::vector<NetworkInterface> out;
  out.reserve(firstSeen.size());
  for (const auto& name : firstSeen) out.push_back(std::move(byName[name]));
  // The order the kernel numbers them in; names it no longer knows keep their place at the end.
  std::stable_sort(out.begin(), out.end(), [](const NetworkInterface& x, const NetworkInterface& y) {
    const unsigned ix = ::if_nametoindex(x.name.c_str()), iy = ::if_nametoindex(y.name.c_str());
    return (ix == 0 ? UINT_MAX : ix) < (iy == 0 ? UINT_MAX : iy);
  });
  return out;
}

// glibc's malloc statistics (mallinfo2):
// - inUseBytes: bytes in chunks handed out and not yet freed, in the heap arenas (uordblks) and
//   in chunks mapped on their own (hblkhd);
// - fromSystemBytes: bytes the allocator holds from the kernel: the arenas (arena) plus the
//   separately mapped chunks (hblkhd);
// - allocatedTotalBytes: glibc keeps no running total of bytes ever allocated, so this is the
//   bytes in use now, the lower bound of that total;
// - reclaimCycles: C++ has no garbage collector; nothing counts as a reclamation cycle, so 0.
Expected<MemoryStats> SystemHostProbe::memoryStats() {
  const struct mallinfo2 mi = ::mallinfo2();
  MemoryStats s;
  s.inUseBytes = mi.uordblks + mi.hblkhd;
  s.fromSystemBytes = mi.arena + mi.hblkhd;
  s.allocatedTotalBytes = s.inUseBytes;
  s.reclaimCycles = 0;
  return s;
}

int SystemHostProbe::processId() { return static_cast<int>(::getpid()); }

// The metrics read these through /bin/ps and /bin/df here.
Expected<ProcessUsage> SystemHostProbe::processUsage() {
  return fail(Error::unsupported("process usage: read through /bin/ps on this system"));
}

Expected<std::uint64_t> SystemHostProbe::freeDiskBytes(const std::string&) {
  return fail(Error::unsupported("free disk space: read through /bin/df on this system"));
}

}  // namespace zarvo::platform
