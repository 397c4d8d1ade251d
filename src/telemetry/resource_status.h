// The "resources" section of the status report: the process's tasks and memory.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "platform/host.h"

namespace zarvo::telemetry {

struct ResourceStatus {
  std::string Status = "ok";  // "status": always "ok"
  int Goroutines = 1;         // "goroutines": live tasks, at least 1
  double HeapAllocMB = 0;     // "heap_alloc_mb": allocated and not yet freed, MiB
  double TotalAllocMB = 0;    // "total_alloc_mb": allocated since start, MiB (see MemoryStats)
  double SysMB = 0;           // "sys_mb": obtained from the operating system by the allocator, MiB
  std::uint32_t NumGC = 0;    // "num_gc": completed memory-reclamation cycles
};

// A snapshot of the allocator's statistics and the live-task count. Figures the platform cannot
// give stay 0.
ResourceStatus GetBasicResourceStatus(platform::HostProbe& host);

// The section as written into the status report, keys in the order above.
nlohmann::ordered_json toJson(const ResourceStatus& r);

}  // namespace zarvo::telemetry
