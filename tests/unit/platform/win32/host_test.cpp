// The Windows host probe against the live system: what every Windows host (and Wine) has.
#include "platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "fakes/test_support.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {
namespace {

TEST(Win32HostProbeTest, NamesTheHostAndListsTheLoopbackAdapter) {
  SystemHostProbe host;
  auto name = host.hostName();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(host.processId(), static_cast<int>(GetCurrentProcessId()));

  auto list = host.interfaces();
  ASSERT_TRUE(list) << list.error().text();
  const std::vector<std::uint8_t> localhost = {127, 0, 0, 1};
  auto lo = std::find_if(list->begin(), list->end(), [&](const NetworkInterface& n) {
    return n.addresses && std::any_of(n.addresses->begin(), n.addresses->end(),
                                      [&](const InterfaceAddress& a) { return a.ip == localhost; });
  });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->name.empty());
  EXPECT_TRUE(lo->hardwareAddress.empty());
  for (const auto& ni : *list) {
    ASSERT_TRUE(ni.addresses);
    for (const auto& a : *ni.addresses) EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << ni.name;
  }
}

TEST(Win32HostProbeTest, MemoryCpuAndDiskOfThisProcess) {
  SystemHostProbe host;
  // 4 << 20 is 4 MiB. Writing every byte touches the pages, so they count toward in-use,
  // from-system and resident bytes.
  auto keep = std::make_unique<char[]>(4 << 20);
  std::fill(keep.get(), keep.get() + (4 << 20), 1);
  auto mem = host.memoryStats();
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_GE(mem->inUseBytes, 4u << 20);
  EXPECT_GE(mem->fromSystemBytes, 4u << 20);
  // For this probe the two figures are expected to be equal.
  EXPECT_EQ(mem->allocatedTotalBytes, mem->inUseBytes);

  auto first = host.processUsage();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_GE(first->residentBytes, 4u << 20);
  // Some CPU time between two readings shows in the second.
  FILETIME c{}, e{}, k{}, u0{}, u1{};
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u0);
  // The loop spins until the process's user time reported by GetProcessTimes changes. That puts at
  // least one tick of CPU time between the two processUsage readings, so cpuPercent must exceed
  // zero; volatile keeps the work from being removed.
  volatile unsigned long long spin = 0;
  do {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + static_cast<unsigned long long>(i);
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u1);
  } while (u1.dwLowDateTime == u0.dwLowDateTime && u1.dwHighDateTime == u0.dwHighDateTime);
  auto second = host.processUsage();
  ASSERT_TRUE(second);
  EXPECT_GT(second->cpuPercent, 0.0);

  testing::TempDir dir;
  auto free = host.freeDiskBytes(dir.path().string());
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  // A folder that does not exist yields a not-found error, not zero free bytes.
  auto missing = host.freeDiskBytes(dir.file("no\\such\\folder"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
}

}  // namespace
}  // namespace zarvo::platform
