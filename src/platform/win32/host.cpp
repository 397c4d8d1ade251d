// The host probe over Win32: the computer name, IP Helper's adapter list and the process's
// memory counters.
#include "platform/host.h"

#include <process.h>

#include <algorithm>

#include "platform/win32/win32.h"

#include <iphlpapi.h>
#include <psapi.h>

namespace zarvo::platform {

namespace {

std::vector<std::uint8_t> ipOf(const SOCKADDR* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

Expected<std::string> SystemHostProbe::hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring name(n, L'\0');
  if (n == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetComputerNameEx"));
  }
  name.resize(n);
  return win32::toUtf8(name);
}

Expected<std::vector<NetworkInterface>> SystemHostProbe::interfaces() {
  // The list can grow between the size query and the fetch; ask again with the new size.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<NetworkInterface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return fail(win32::lastError(rc, "GetAdaptersAddresses"));

  // In the order the system lists them; Windows names an interface by its friendly name.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetworkInterface ni;
    ni.name = a->FriendlyName != nullptr ? win32::toUtf8(a->FriendlyName) : std::string(a->AdapterName);
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    const auto len = std::min<ULONG>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    if (std::any_of(a->PhysicalAddress, a->PhysicalAddress + len, [](BYTE b) { return b != 0; })) {
      ni.hardwareAddress.assign(a->PhysicalAddress, a->PhysicalAddress + len);
    }
    ni.addresses.emplace();
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      ni.addresses->push_back({ipOf(u->Address.lpSockaddr)});
    }
    for (auto* any = a->FirstAnycastAddress; any != nullptr; any = any->Next) {
      ni.addresses->push_back({ipOf(any->Address.lpSockaddr)});
    }
    out.push_back(std::move(ni));
  }
  return out;
}

// The process's memory as Windows counts it (GetProcessMemoryInfo, HeapWalk):
// - inUseBytes: bytes allocated and not yet freed in the process's heaps, which the C and C++
//   runtimes allocate from; where the heaps cannot say, the private committed bytes;
// - fromSystemBytes: the private committed bytes (PrivateUsage), all the process holds from the
//   system besides mapped images and files;
// - allocatedTotalBytes: Windows keeps no running total, so the bytes in use now (a lower bound);
// - reclaimCycles: there is no garbage collector, so 0.
Expected<MemoryStats> SystemHostProbe::memoryStats() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetProcessMemoryInfo"));
  }
  MemoryStats s;
  // Wine leaves PrivateUsage at 0; PagefileUsage is the same commit charge under its older name.
  s.fromSystemBytes = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;

  // HeapSummary would say it at once, but Wine does not implement it; walking the heaps works
  // everywhere, and the report that asks is rare.
  std::uint64_t heapBytes = 0;
  bool heapsKnown = false;
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (count > heaps.size()) {
    heaps.resize(count);
    count = GetProcessHeaps(count, heaps.data());
  }
  if (count > 0 && count <= heaps.size()) {
    heapsKnown = true;
    for (DWORD i = 0; i < count; ++i) {
      if (!HeapLock(heaps[i])) continue;
      PROCESS_HEAP_ENTRY entry{};
      while (HeapWalk(heaps[i], &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) heapBytes += entry.cbData;
      }
      HeapUnlock(heaps[i]);
    }
  }
  s.inUseBytes = heapsKnown && heapBytes > 0 ? heapBytes : s.fromSystemBytes;
  s.allocatedTotalBytes = s.inUseBytes;
  s.reclaimCycles = 0;
  return s;
}

int SystemHostProbe::processId() { return _getpid(); }

namespace {

std::chrono::nanoseconds fromFileTime(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return std::chrono::nanoseconds(ticks * 100);  // FILETIME counts 100 ns ticks
}

}  // namespace

Expected<ProcessUsage> SystemHostProbe::processUsage() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetProcessTimes"));
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetProcessMemoryInfo"));
  }
  const auto cpu = fromFileTime(kernel) + fromFileTime(user);
  const auto at = std::chrono::steady_clock::now();  // real-time: the OS's own CPU accounting

  std::chrono::nanoseconds cpuUsed{}, wall{};
  {
    std::lock_guard lock(usageMu_);
    if (haveReading_) {
      cpuUsed = cpu - lastCpu_;
      wall = at - lastAt_;
    } else {
      // The first reading covers the process's life so far, as ps's figure does.
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      cpuUsed = cpu;
      wall = fromFileTime(now) - fromFileTime(created);
    }
    haveReading_ = true;
    lastCpu_ = cpu;
    lastAt_ = at;
  }
  ProcessUsage u;
  if (wall.count() > 0 && cpuUsed.count() > 0) {
    u.cpuPercent = 100.0 * static_cast<double>(cpuUsed.count()) / static_cast<double>(wall.count());
  }
  u.residentBytes = counters.WorkingSetSize;
  return u;
}

Expected<std::uint64_t> SystemHostProbe::freeDiskBytes(const std::string& dir) {
  ULARGE_INTEGER available{}, total{}, free{};
  // The folder need not be the volume's root; the figure honours this user's disk quota.
  if (!GetDiskFreeSpaceExW(win32::toWide(dir.empty() ? "." : dir).c_str(), &available, &total, &free)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetDiskFreeSpaceEx " + dir));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace zarvo::platform
