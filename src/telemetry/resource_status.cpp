/*
 * Builds the resources section of the status report from the live-task count and the host's memory
 * statistics, converting byte figures to MiB, and writes it as JSON in a fixed key order.
 */
#include "telemetry/resource_status.h"

#include <algorithm>

#include "core/task.h"

namespace zarvo::telemetry {

namespace {

double toMiB(std::uint64_t bytes) { return static_cast<double>(bytes) * 0.0009765625 * 0.0009765625; }

}  // namespace

ResourceStatus GetBasicResourceStatus(platform::HostProbe& host) {
  ResourceStatus r;
  r.Goroutines = std::max(1, liveTaskCount());
  // When the host gives no memory statistics, the four memory figures keep their zero defaults,
  // while Goroutines is still set.
  if (auto m = host.memoryStats()) {
    r.HeapAllocMB = toMiB(m->inUseBytes);
    r.TotalAllocMB = toMiB(m->allocatedTotalBytes);
    r.SysMB = toMiB(m->fromSystemBytes);
    r.NumGC = m->reclaimCycles;
  }
  return r;
}

nlohmann::ordered_json toJson(const ResourceStatus& r) {
  nlohmann::ordered_json j;
  j["status"] = r.Status;
  j["goroutines"] = r.Goroutines;
  j["heap_alloc_mb"] = r.HeapAllocMB;
  j["total_alloc_mb"] = r.TotalAllocMB;
  j["sys_mb"] = r.SysMB;
  j["num_gc"] = r.NumGC;
  return j;
}

}  // namespace zarvo::telemetry
