// One full inventory scan and one full vulnerability scan against the live Windows host (Wine
// here): wall time, records made, and the process's working set before and its peak after.
#include "platform/win32/win32.h"

#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "collectors/vulnerability/vulnerability_scanner.h"
#include "collectors/windows_inventory/inventory_collector.h"
#include "core/clock.h"
#include "core/log.h"

namespace {

// For example, 3145728 bytes gives 3.0.
double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The cb field must hold the struct size before the call. The struct starts zeroed, so a failed
// call reports zeros.
PROCESS_MEMORY_COUNTERS memory() {
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m);
  return m;
}

// The scan adds its record count to lines. Time is monotonic wall time around the scan alone.
template <typename Fn>
void measure(const char* what, Fn scan) {
  std::size_t lines = 0;
  const auto before = memory();
  const auto start = zarvo::realClock().monotonicNow();
  scan(lines);
  const double ms = std::chrono::duration<double, std::milli>(zarvo::realClock().monotonicNow() - start).count();
  const auto after = memory();
  // PeakWorkingSetSize is the peak over the process's lifetime, so the second scan's peak also
  // covers the first scan.
  std::printf("%s: %.1f ms wall, %zu records, working set %.1f MiB before, peak %.1f MiB\n", what, ms, lines,
              mib(before.WorkingSetSize), mib(after.PeakWorkingSetSize));
}

}  // namespace

int main() {
  using namespace zarvo;
  // Log text goes to a callback that drops it, so printing is neither timed nor mixed into the
  // output.
  zarvo::plainlog::setCaptureForTest([](const std::string&) {});
  collectors::WindowsSources src;
  // Each source is unwrapped from its factory's result and shared by both scans.
  src.registry = std::shared_ptr<platform::Registry>(std::move(*platform::newRegistry()));
  src.services = std::shared_ptr<platform::ServiceManagerConnector>(std::move(*platform::newServiceManagerConnector()));
  src.wmi = std::shared_ptr<platform::Wmi>(std::move(*platform::newWmi()));
  src.ipTables = std::shared_ptr<platform::IpTables>(std::move(*platform::newIpTables()));
  TaskRunner tasks;
  std::size_t* counter = nullptr;
  // Each scan's emit callback adds the size of every batch of lines to whichever count counter
  // points at. Each measure lambda sets counter before its scan, so no scan writes through the
  // initial null.
  collectors::CollectorRuntime rt{&realClock(), &tasks, [&](const std::vector<std::string>& l) { *counter += l.size(); }};
  measure("inventory scan", [&](std::size_t& lines) {
    counter = &lines;
    collectors::WindowsInventoryCollector c({std::chrono::minutes(15), "host", true, true, true, true}, src, rt);
    c.scan(Context::background());
  });
  measure("vulnerability scan", [&](std::size_t& lines) {
    counter = &lines;
    collectors::WindowsVulnerabilityScanner s({std::chrono::hours(24), "vulnerability", true, true, true, true}, src, rt);
    s.scan(Context::background());
  });
  return 0;
}
