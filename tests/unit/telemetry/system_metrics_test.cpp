#include "telemetry/system_metrics.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_host.h"
#include "fakes/test_support.h"
#include "telemetry/resource_status.h"

namespace zarvo::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeExec;
using testing::TempDir;

TEST(ParseNumbers, ScanTheLeadingNumberOnly) {
  struct FloatCase {
    const char* text;
    std::optional<double> want;
  };
  const FloatCase floats[] = {
      {" 0.5", 0.5}, {"12abc", 12}, {"-3", -3}, {"+5", 5}, {"1e3", 1000}, {"2.5e", 2.5}, {".5", 0.5},
      {"7.", 7},     {"abc", {}},   {"", {}},   {".", {}}, {"-", {}},    {"1e999", {}},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    auto v = parseFloat(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*v, *c.want);
    }
  }
  struct IntCase {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const IntCase ints[] = {
      {" 2047 ", 2047}, {"12.5", 12}, {"-8", -8}, {"+9x", 9}, {"x1", {}}, {"", {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    auto v = parseInt(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*v, *c.want);
    }
  }
}

TEST(SystemMetrics, ReadsPsOutputAndFallsBackToZero) {
  FakeExec exec;
  exec.answer("/bin/ps -p 77 -o %cpu", "%CPU\n 1.5\n");
  exec.answer("/bin/ps -p 77 -o rss", "  RSS\n 2047\n");
  auto m = getSystemMetrics(exec.fn(), 77, nullptr, "/bin/ps");
  EXPECT_EQ(m.memoryMb, 1);
  EXPECT_DOUBLE_EQ(m.cpuPercent, 1.5);

  FakeExec shortOutput;
  shortOutput.answer("/bin/ps -p 77 -o %cpu", "%CPU");
  shortOutput.answer("/bin/ps -p 77 -o rss", "  RSS\n 4096\n", /*ok=*/false);
  m = getSystemMetrics(shortOutput.fn(), 77, nullptr, "/bin/ps");
  EXPECT_EQ(m.memoryMb, 0);
  EXPECT_EQ(m.cpuPercent, 0);

  FakeExec missing;  // no /bin/ps, as on Windows
  m = getSystemMetrics(missing.fn(), 77, nullptr, "/bin/ps");
  EXPECT_EQ(m.memoryMb, 0);
  EXPECT_EQ(m.cpuPercent, 0);
}

TEST(ExtendedMetrics, GathersEveryFigure) {
  TempDir dir;
  FakeClock clock;
  FakeExec exec;
  const std::string primary = dir.file("queue.jsonl");
  testing::writeAll(primary, std::string(1234, 'x'));
  exec.answer("/bin/ps -p 9 -o %cpu", "%CPU\n 3.25\n");
  exec.answer("/bin/ps -p 9 -o rss", "RSS\n 10240\n");
  exec.answer("/bin/df -k " + dir.path().string(),
              "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 9999999 1 1048576 1% /\n");
  SlidingWindow sent(clock), failed(clock);
  sent.add(5);
  failed.add(2);

  MetricsSources src;
  src.execCmd = exec.fn();
  src.psPath = "/bin/ps";  // the parsing itself; the build's defaults are tested per OS
  src.dfPath = "/bin/df";
  src.processId = 9;
  src.queuePaths = {primary, dir.file("absent.jsonl")};
  src.clock = &clock;
  src.startMono = clock.monotonicNow();
  src.activeMissions = [] { return std::int64_t{3}; };
  src.sent = &sent;
  src.failed = &failed;
  clock.advance(90s + 900ms);

  const auto m = collectExtendedMetrics(src);
  EXPECT_EQ(m.uptimeSec, 90);
  EXPECT_EQ(m.activeMissions, 3);
  EXPECT_EQ(m.memoryMb, 10);
  EXPECT_DOUBLE_EQ(m.cpuPercent, 3.25);
  EXPECT_EQ(m.queueSizeBytes, 1234);
  EXPECT_GE(m.tasks, 1);
  EXPECT_EQ(m.sentLastHour, 5);
  EXPECT_EQ(m.failedLastHour, 2);
  EXPECT_DOUBLE_EQ(m.diskFreeGb, 1.0);

  // Nothing answers: every figure that depends on a program is 0.
  FakeExec silent;  // outlives the calls: fn() keeps a pointer to it
  src.execCmd = silent.fn();
  src.activeMissions = nullptr;
  const auto bare = collectExtendedMetrics(src);
  EXPECT_EQ(bare.diskFreeGb, 0);
  EXPECT_EQ(bare.memoryMb, 0);
  EXPECT_EQ(bare.activeMissions, 0);
}

// Bytes that wait in a work file (a flush that failed, or one under way) are still queued: the
// heartbeat's queue size counts each queue's work file from its resume offset on, like the
// metrics loop's figure, and is not 0 while an outage holds everything there.
TEST(ExtendedMetrics, QueueSizeCountsTheUnsentRestOfEachWorkFile) {
  TempDir dir;
  const std::string primary = dir.file("queue.jsonl");
  const std::string second = dir.file("second.jsonl");
  testing::writeAll(primary, "");
  testing::writeAll(primary + ".work", std::string(1000, 'x'));
  testing::writeAll(primary + ".work.offset", "400\n");
  testing::writeAll(second, std::string(30, 'y'));
  testing::writeAll(second + ".work", std::string(70, 'z'));  // no offset recorded: all of it waits
  MetricsSources src;
  src.queuePaths = {primary, second};
  EXPECT_EQ(collectExtendedMetrics(src).queueSizeBytes, 600 + 30 + 70);
  // An offset that does not fit the work file counts all of it, as the metrics loop does.
  testing::writeAll(primary + ".work.offset", "5000\n");
  EXPECT_EQ(collectExtendedMetrics(src).queueSizeBytes, 1000 + 30 + 70);
}

// Where the host probe measures the figures itself (Windows), the programs are not asked; where
// it cannot (POSIX), they are, as above.
TEST(ExtendedMetrics, HostProbeFiguresTakeThePlaceOfPsAndDf) {
  TempDir dir;
  FakeExec exec;
  exec.answer("/bin/ps -p 9 -o %cpu", "%CPU\n 3.25\n");
  exec.answer("/bin/ps -p 9 -o rss", "RSS\n 10240\n");
  testing::FakeHostProbe host;
  host.usage = platform::ProcessUsage{12.5, (3u << 20) + 5};
  host.diskFree = std::uint64_t{5} << 29;  // 2.5 GiB
  MetricsSources src;
  src.execCmd = exec.fn();
  src.psPath = "/bin/ps";  // the parsing itself; the build's defaults are tested per OS
  src.dfPath = "/bin/df";
  src.processId = 9;
  src.host = &host;
  src.queuePaths = {dir.file("queue.jsonl")};

  const auto m = collectExtendedMetrics(src);
  EXPECT_DOUBLE_EQ(m.cpuPercent, 12.5);
  EXPECT_EQ(m.memoryMb, 3);
  EXPECT_DOUBLE_EQ(m.diskFreeGb, 2.5);
  EXPECT_EQ(host.diskDirs, std::vector<std::string>{dir.path().string()});
  EXPECT_TRUE(exec.calls().empty());

  // A probe failure on one figure leaves only that figure to its program.
  host.usage = fail(Error::unsupported("process usage"));
  host.diskFree = fail(Error::unavailable("GetDiskFreeSpaceEx: access denied"));
  const auto fallback = collectExtendedMetrics(src);
  EXPECT_DOUBLE_EQ(fallback.cpuPercent, 3.25);
  EXPECT_EQ(fallback.memoryMb, 10);
  EXPECT_EQ(fallback.diskFreeGb, 0);  // df has no answer scripted
}

TEST(SlidingWindowTest, CountsTheLastHourInMinuteBuckets) {
  FakeClock clock;
  clock.setWall(WallTime(std::chrono::minutes(28'000'000)) + 10s);  // 10 s into a minute
  SlidingWindow w(clock);
  EXPECT_EQ(w.sum(), 0);  // fresh buckets (stamp 0) count nothing
  w.add(5);
  w.add(3);
  clock.advance(40s);
  EXPECT_EQ(w.sum(), 8);
  clock.setWall(clock.wallNow() + 59min);
  EXPECT_EQ(w.sum(), 8);  // still within the current minute and the 59 before it
  clock.setWall(clock.wallNow() + 1min);
  EXPECT_EQ(w.sum(), 0);
  // Back in the same slot an hour after the first add: the old count is cleared first.
  w.add(4);
  EXPECT_EQ(w.sum(), 4);
  EXPECT_EQ(w.sumAt(clock.wallNow() + 61min), 0);
}

TEST(ResourceStatusTest, ReportsOkTasksAndMemoryInMiB) {
  testing::FakeHostProbe host;
  host.memory = platform::MemoryStats{3u << 20, 5u << 20, 7u << 19, 0};
  const auto r = GetBasicResourceStatus(host);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_GE(r.Goroutines, 1);
  EXPECT_DOUBLE_EQ(r.HeapAllocMB, 3.0);
  EXPECT_DOUBLE_EQ(r.TotalAllocMB, 5.0);
  EXPECT_DOUBLE_EQ(r.SysMB, 3.5);
  EXPECT_EQ(r.NumGC, 0u);
  EXPECT_EQ(toJson(r).dump(),
            R"({"status":"ok","goroutines":)" + std::to_string(r.Goroutines) +
                R"(,"heap_alloc_mb":3.0,"total_alloc_mb":5.0,"sys_mb":3.5,"num_gc":0})");

  host.memory = fail(Error::notImplementedOnPlatform("process memory statistics"));
  const auto none = GetBasicResourceStatus(host);
  EXPECT_EQ(none.Status, "ok");
  EXPECT_EQ(none.HeapAllocMB, 0);
}

}  // namespace
}  // namespace zarvo::telemetry
