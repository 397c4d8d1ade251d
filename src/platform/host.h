// Facts the operating system gives about the host and this process: the host name, the network
// interfaces, the process id and the memory statistics of the process's allocator.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

struct InterfaceAddress {
  // The IP part: 4 bytes (IPv4) or 16 bytes (IPv6, possibly IPv4-mapped); empty for an address
  // that is neither an address with a network mask nor a plain IP address.
  std::vector<std::uint8_t> ip;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Empty when the interface has none (an all-zero address counts as none).
  std::vector<std::uint8_t> hardwareAddress;
  // In the operating system's order; empty optional when they could not be listed.
  std::optional<std::vector<InterfaceAddress>> addresses;
};

// The process's allocator, as far as the C library tells. Each figure is documented where it
// is measured (posix/host.cpp, win32/host.cpp).
struct MemoryStats {
  std::uint64_t inUseBytes = 0;          // allocated and not yet freed
  std::uint64_t allocatedTotalBytes = 0; // allocated since start (a lower bound where untracked)
  std::uint64_t fromSystemBytes = 0;     // obtained from the operating system
  std::uint32_t reclaimCycles = 0;       // completed memory-reclamation cycles
};

// The agent process's own use of the machine, as the operating system measures it.
struct ProcessUsage {
  // CPU time used (user and kernel) over the wall time passed, percent of one CPU: since the
  // previous reading of the same probe, the first time since the process started.
  double cpuPercent = 0;
  std::uint64_t residentBytes = 0;  // memory resident in RAM (the working set on Windows)
};

// Thread-safety: any thread.
class HostProbe {
 public:
  virtual ~HostProbe() = default;
  // The host name the operating system reports. Never blocks for long.
  virtual Expected<std::string> hostName() = 0;
  // The network interfaces in the operating system's order (interface index on Linux).
  virtual Expected<std::vector<NetworkInterface>> interfaces() = 0;
  virtual Expected<MemoryStats> memoryStats() = 0;
  // This process's id.
  virtual int processId() = 0;
  // The process's CPU and resident memory where the operating system gives them to the process
  // itself (Windows); Unsupported where the metrics read them through /bin/ps (POSIX).
  virtual Expected<ProcessUsage> processUsage() = 0;
  // Bytes available to this process on the volume that holds dir, where the operating system
  // gives them directly (Windows); Unsupported where the metrics read them through /bin/df.
  virtual Expected<std::uint64_t> freeDiskBytes(const std::string& dir) = 0;
};

// The operating system's facts: gethostname, getifaddrs and mallinfo2 on Linux;
// GetComputerNameExW, GetAdaptersAddresses, GetProcessMemoryInfo, GetProcessTimes and
// GetDiskFreeSpaceExW on Windows.
// Thread-safety: any thread; the previous CPU reading is guarded by usageMu_.
class SystemHostProbe final : public HostProbe {
 public:
  Expected<std::string> hostName() override;
  Expected<std::vector<NetworkInterface>> interfaces() override;
  Expected<MemoryStats> memoryStats() override;
  int processId() override;
  Expected<ProcessUsage> processUsage() override;
  Expected<std::uint64_t> freeDiskBytes(const std::string& dir) override;

 private:
  std::mutex usageMu_;
  bool haveReading_ = false;               // guarded by usageMu_
  std::chrono::nanoseconds lastCpu_{};     // guarded by usageMu_
  std::chrono::steady_clock::time_point lastAt_{};  // guarded by usageMu_
};

}  // namespace zarvo::platform
