#include "platform/host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "fakes/fake_clock.h"
#include "platform/process.h"
#include "telemetry/exec_util.h"
#include "telemetry/system_metrics.h"

namespace zarvo::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer, detected by GCC's macros or clang's
// __has_feature; when true, the malloc-statistics checks are skipped.
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

TEST(SystemHostProbeTest, ReportsThisHostAndProcess) {
  SystemHostProbe host;
  auto name = host.hostName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(host.processId(), static_cast<int>(::getpid()));

  auto list = host.interfaces();
  ASSERT_TRUE(list);
  auto lo = std::find_if(list->begin(), list->end(), [](const NetworkInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->hardwareAddress.empty());  // all zero counts as none
  ASSERT_TRUE(lo->addresses);
  EXPECT_TRUE(std::any_of(lo->addresses->begin(), lo->addresses->end(), [](const InterfaceAddress& a) {
    return a.ip == std::vector<std::uint8_t>{127, 0, 0, 1};
  }));

  // 4 << 20 is 4194304 bytes. The block is written to and held until the end of the test, so the
  // in-use figure must be at least that.
  auto keep = std::make_unique<char[]>(4 << 20);
  keep[0] = 1;
  auto mem = host.memoryStats();
  ASSERT_TRUE(mem);
  // A sanitizer's allocator replaces malloc and keeps no malloc statistics of its own.
  if (!kSanitizerAllocator) {
    EXPECT_GE(mem->inUseBytes, 4u << 20);
    EXPECT_GE(mem->fromSystemBytes, mem->inUseBytes);
  }
}

TEST(ExecCmdTest, RealProgramsThroughTheRunner) {
  testing::FakeClock clock;
  SystemProcessRunner runner(clock);
  // The command writes to both streams and exits with 3. The result is a failure whose text
  // carries the status, with output from both streams, in the order written.
  auto out = telemetry::execCmd(runner, "/bin/sh", {"-c", "echo to-out; echo to-err >&2; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->text(), "exec /bin/sh: exit status 3");
  EXPECT_EQ(out.text, "to-out\nto-err\n");

  // The agent's own figures through the real /bin/ps.
  SystemHostProbe host;
  const auto m = telemetry::getSystemMetrics(telemetry::execCmdWith(runner), host.processId());
  // The memory figure is checked only where /bin/ps can be run.
  if (::access("/bin/ps", X_OK) == 0) {
    EXPECT_GT(m.memoryMb, 0);
  }
}

}  // namespace
}  // namespace zarvo::platform
