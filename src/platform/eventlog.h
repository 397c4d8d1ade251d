// The classic Windows Event Log, read as raw record buffers. A pure parser (collectors/eventlog)
// turns the bytes into records; this seam only talks to the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

enum class EventLogReadMode {
  SeekForwards,        // from the given record number on
  SequentialForwards,  // from where the handle stands (the oldest record on a fresh handle)
};

// One read: the bytes placed at the start of the buffer, or the failure with the size the
// system asked for (0 when it named none).
struct EventLogReadResult {
  std::size_t bytesRead = 0;
  std::size_t bytesNeeded = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// One open channel; closed on destruction.
// Thread-safety: one task.
class EventLogChannel {
 public:
  virtual ~EventLogChannel() = default;
  // The number of records the log holds now.
  virtual Expected<std::uint32_t> recordCount() = 0;
  // The record number of the oldest record.
  virtual Expected<std::uint32_t> oldestRecord() = 0;
  // Reads whole records into buffer (its size is the most that is read). Never blocks for long.
  virtual EventLogReadResult read(EventLogReadMode mode, std::uint32_t recordNumber, std::vector<std::uint8_t>& buffer) = 0;
};

// Thread-safety: any thread.
class EventLogApi {
 public:
  virtual ~EventLogApi() = default;
  // Opens a channel (Security, System, Application, ...) on the local machine.
  virtual Expected<std::unique_ptr<EventLogChannel>> open(const std::string& channel) = 0;
};

// The event log of this OS; "not supported on this platform" where there is none.
Expected<std::unique_ptr<EventLogApi>> newEventLogApi();

}  // namespace zarvo::platform
