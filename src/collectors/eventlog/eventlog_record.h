// Classic event log records: the EVENTLOGRECORD bytes as ReadEventLogW returns them, and the
// event record line made from each.
//
// Layout used (little-endian): Length @0 (u32), RecordNumber @8 (u32), TimeGenerated @12 (u32,
// seconds since 1970 UTC), EventID @20 (low u16 only: the high half holds qualifier bits),
// EventType @24 (u16), NumStrings @26 (u16), EventCategory @28 (u16), StringOffset @36 (u32,
// from the record's start), SourceName @56 (NUL-terminated UTF-16LE). The insertion strings lie
// one after the other from StringOffset, each NUL-terminated. A record shorter than 56 bytes is
// none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::collectors {

inline constexpr std::size_t kEventLogRecordHeaderBytes = 56;
// Texts decoded from a record stop after this many bytes of UTF-16.
inline constexpr std::size_t kEventLogTextCapBytes = 4096;
// The insertion strings array of a line ends before the string that would take its written
// form past this many bytes, so that the line stays within what the queue readers accept.
inline constexpr std::size_t kEventLogStringsBudgetBytes = 32768;

struct EventLogRecord {
  std::uint32_t recordNumber = 0;
  std::uint32_t timeGenerated = 0;
  std::uint16_t eventId = 0;
  std::uint16_t eventType = 0;
  std::uint16_t category = 0;
  std::string providerName;  // SourceName, empty when absent
  std::string message;       // the first insertion string, empty when absent
  std::vector<std::string> strings;  // every insertion string, in order
};

// How an event type (1 error, 2 warning, 4 information, 8 audit success, 16 audit failure) and,
// on the Security channel, an event id map to the record's level and event keys. Null texts and
// a zero severity mean the key is left out.
struct EventLogClassification {
  const char* level = "info";
  int severity = 0;
  const char* outcome = nullptr;
  const char* category = nullptr;
  const char* action = nullptr;
  const char* type = nullptr;
};
EventLogClassification classifyEventLogRecord(std::uint16_t eventType, std::uint16_t eventId, std::string_view channel);

// readUTF16String: little-endian units from the start up to a 0 unit, the end, or the text cap.
std::string readUTF16String(const std::uint8_t* data, std::size_t size);

// One record's fields; empty when the bytes are shorter than a record's fixed part.
std::optional<EventLogRecord> parseEventLogRecord(const std::uint8_t* data, std::size_t size);

// Appends the event record of r as one JSON line (keys sorted, the standard writer's escapes,
// no newline), the same bytes the standard writer makes of the record as a map. The insertion
// strings go to "winlog.event_data.strings", left out when there are none.
void appendEventLogLine(std::string& out, const EventLogRecord& r, std::string_view channel, std::string_view dataset);

// Walks the records of a read buffer in order, calling fn for each record that parses. Stops at
// a Length below 56 or a record that runs past the bytes read.
void walkEventLogBuffer(const std::uint8_t* data, std::size_t bytesRead,
                        const std::function<void(const EventLogRecord&)>& fn);

}  // namespace zarvo::collectors
