// Events of the Windows Event Log API's channels (Microsoft-Windows-Sysmon/Operational,
// Microsoft-Windows-PowerShell/Operational, ...) as the system renders them, and the event
// record line made from each.
//
// The rendering is XML in the event schema:
//   <Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>
//     <System><Provider Name='..' [EventSourceName='..']/><EventID [Qualifiers='..']>1</EventID>
//       <Level>4</Level><Task>1</Task><Keywords>0x8000000000000000</Keywords>
//       <TimeCreated SystemTime='2024-05-06T07:08:09.1234567Z'/><EventRecordID>42</EventRecordID>
//       <Execution ProcessID='..' ThreadID='..'/><Channel>..</Channel><Computer>..</Computer>
//       <Security [UserID='S-1-5-18']/></System>
//     <EventData><Data Name='Image'>C:\..</Data><Data>unnamed</Data>..</EventData>
//       or <UserData><SomeEvent xmlns='..'><Field>..</Field>..</SomeEvent></UserData>
//     <RenderingInfo Culture='en-US'><Message>..</Message>..</RenderingInfo>  (formatted form)
//   </Event>
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::collectors {

// Rendered events nest a few levels; anything deeper is not an event.
inline constexpr std::size_t kChannelEventMaxDepth = 16;
// Named values kept per event; further ones go only to the strings.
inline constexpr std::size_t kChannelEventMaxFields = 256;

struct ChannelEvent {
  std::uint64_t recordId = 0;
  std::string timestamp;  // RFC 3339 in UTC with the fraction the system gave; empty when absent
  std::uint16_t eventId = 0;
  std::uint16_t task = 0;
  std::uint8_t level = 0;
  std::uint64_t keywords = 0;
  std::string provider;
  std::string computer;
  std::string userId;
  std::optional<std::uint32_t> processId;
  std::optional<std::uint32_t> threadId;
  std::string message;  // RenderingInfo's, empty when the event was not formatted
  std::vector<std::pair<std::string, std::string>> eventData;  // named Data, in order
  std::vector<std::string> strings;                            // Data without a name, in order
  std::vector<std::pair<std::string, std::string>> userData;   // UserData's fields, in order
};

// One rendered event; empty when the text is no well-formed event or has no record id.
std::optional<ChannelEvent> parseChannelEventXml(std::string_view xml);

// The classic event type that a channel event's level and keywords stand for (8 and 16 for the
// audit keywords, 1, 2 and 4 for critical and error, warning and information, 0 otherwise).
std::uint16_t classicEventType(std::uint8_t level, std::uint64_t keywords);

// Appends the event record of e as one JSON line (the standard writer's bytes, no newline), with
// the keys of a classic record, "winlog.computer_name", "winlog.process.pid",
// "winlog.process.thread.id", "winlog.user.identifier", "winlog.event_data.<Name>",
// "winlog.event_data.strings" and "winlog.user_data.<Name>". The line is kept within the queue
// readers' limit: the longest texts are cut first, then, for an event of very many short values,
// the strings and named values are dropped from the end. Nothing is appended when the record
// cannot be written.
void appendChannelEventLine(std::string& out, const ChannelEvent& e, std::string_view channel, std::string_view dataset);

}  // namespace zarvo::collectors
