// The Windows event log, in its two forms. Classic logs (Security, System, Application, and the
// logs of older applications) are read as raw EVENTLOGRECORD buffers; the channels of the newer
// Windows Event Log API (Microsoft-Windows-Sysmon/Operational and the like) as rendered XML. Pure
// parsers (collectors/eventlog) turn the bytes and the XML into records; this seam only talks
// to the OS.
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
// system asked for (0 when it named none). endOfLog: the failure is only that no record lies
// past the handle's position.
struct EventLogReadResult {
  std::size_t bytesRead = 0;
  std::size_t bytesNeeded = 0;
  bool endOfLog = false;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// One open classic log; closed on destruction.
// Thread-safety: one task.
class EventLogChannel {
 public:
  virtual ~EventLogChannel() = default;
  // The number of records the log holds now.
  virtual Expected<std::uint32_t> recordCount() = 0;
  // The record number of the oldest record.
  virtual Expected<std::uint32_t> oldestRecord() = 0;
  // An opaque stamp of the log file's creation, which changes when the log is cleared and made
  // anew; empty where the system does not tell.
  virtual std::optional<std::uint64_t> creationStamp() = 0;
  // Reads whole records into buffer (its size is the most that is read). Never blocks for long.
  virtual EventLogReadResult read(EventLogReadMode mode, std::uint32_t recordNumber, std::vector<std::uint8_t>& buffer) = 0;
};

// The size of a channel of the Event Log API, as the system reports it.
struct EventChannelInfo {
  std::uint64_t recordCount = 0;
  std::uint64_t oldestRecord = 0;                // 0 when the channel is empty
  std::optional<std::uint64_t> creationStamp;    // as EventLogChannel's
};

// One batch of events: each rendered as XML text (UTF-8), with the formatted message in its
// RenderingInfo where the publisher can format it. endOfLog: no event lies past the cursor.
struct EventChannelBatch {
  std::vector<std::string> events;
  bool endOfLog = false;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// One open channel of the Event Log API, with a forward cursor over its events; closed on
// destruction.
// Thread-safety: one task.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // The channel's size now.
  virtual Expected<EventChannelInfo> info() = 0;
  // Places the cursor just past the event with this record id. Fails when that event is no
  // longer in the channel (overwritten or cleared); the cursor is then where it was.
  virtual Expected<void> seekAfter(std::uint64_t recordId) = 0;
  // Up to maxEvents events from the cursor on (the oldest event when it was never placed), and
  // moves the cursor past them. Never blocks for long.
  virtual EventChannelBatch next(std::size_t maxEvents) = 0;
};

// Thread-safety: any thread.
class EventLogApi {
 public:
  virtual ~EventLogApi() = default;
  // Opens a classic log on the local machine. NotFound when there is no such log (no key of
  // that name under the EventLog service's registry key): the system would otherwise open
  // Application in its place. Error texts are the system's, without an API name.
  virtual Expected<std::unique_ptr<EventLogChannel>> open(const std::string& log) = 0;
  // Opens a channel of the Event Log API (any channel, classic logs included). NotFound when
  // there is no such channel. Error texts are the system's, without an API name.
  virtual Expected<std::unique_ptr<EventChannel>> openChannel(const std::string& channel) = 0;
};

// The event log of this OS; "not supported on this platform" where there is none.
Expected<std::unique_ptr<EventLogApi>> newEventLogApi();

}  // namespace zarvo::platform
