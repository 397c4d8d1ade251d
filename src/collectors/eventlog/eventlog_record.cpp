/*
 * Decodes classic event log records from a read buffer and writes each as one JSON line.
 * walkEventLogBuffer cuts the buffer into records by their Length field. parseEventLogRecord reads
 * fixed little-endian offsets and the UTF-16 texts of one record. appendEventLogLine runs
 * classifyEventLogRecord to choose level, outcome and event keys, then writes members through
 * small helpers that add commas by looking at the last byte written. No state is shared between
 * calls.
 */
#include "collectors/eventlog/eventlog_record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json_writer.h"
#include "core/utf16.h"

namespace zarvo::collectors {
namespace {

// Assembles four bytes least significant first. Each caller reads offsets no later than 36 of a
// record of at least 56 bytes, so the bytes exist.
std::uint32_t u32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Writes digits from the end of buf backwards, so no reversal is needed. For example, 305 puts
// '5', '0' and '3' at falling addresses, and b..e then reads "305". The do-while makes 0 give "0",
// and 24 bytes hold the 20 digits of the largest uint64.
void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(b, e);
}

// Two digits with a leading zero, so v must be below 100; for example, 7 gives "07".
void appendTwo(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "2024-05-06T07:08:09Z" from seconds since 1970 (days to civil date after H. Hinnant).
void appendRfc3339Seconds(std::string& out, std::uint32_t secs) {
  // The input is unsigned 32-bit, so days is never negative and years run from 1970 to 2106. Trace
  // for secs 86399: days 0, sod 86399, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y
  // 1970, giving "1970-01-01T23:59:59Z".
  const std::int64_t days = secs / 86400;
  const unsigned sod = secs % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March here, so January and February belong to the following year; that
  // is why y adds 1 when m <= 2.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  appendUnsigned(out, static_cast<std::uint64_t>(y));
  out.push_back('-');
  appendTwo(out, m);
  out.push_back('-');
  appendTwo(out, d);
  out.push_back('T');
  appendTwo(out, sod / 3600);
  out.push_back(':');
  appendTwo(out, sod / 60 % 60);
  out.push_back(':');
  appendTwo(out, sod % 60);
  out.push_back('Z');
}

// One Security event id's keys. A null type leaves the classification's type null, so the key is
// omitted. A null category keeps the category already chosen from the event type and channel.
struct SecurityEntry {
  std::uint16_t id;
  const char* action;
  const char* type;      // nullptr: not touched
  const char* category;  // nullptr: not touched
};

// Searched linearly and only for the Security channel; the first row with a matching id wins.
constexpr std::array<SecurityEntry, 12> kSecurityTable{{
    {4624, "logon_success", "start", nullptr},
    {4625, "logon_failure", "start", nullptr},
    {4634, "logoff", "end", nullptr},
    {4647, "logoff", "end", nullptr},
    {4648, "explicit_credentials", nullptr, nullptr},
    {4672, "special_privileges_assigned", nullptr, nullptr},
    {4688, "process_created", "start", "process"},
    {4689, "process_terminated", "end", "process"},
    {4720, "user_account_created", "creation", "iam"},
    {4726, "user_account_deleted", "deletion", "iam"},
    {4732, "group_member_added", "change", "iam"},
    {4733, "group_member_removed", "change", "iam"},
}};

// Writes a comma unless the member is the first after '{'. appendEventLogLine pushes '{' before
// the first key, so out is never empty here.
void key(std::string& out, const char* k) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void textMember(std::string& out, const char* k, std::string_view v) {
  key(out, k);
  appendJsonString(out, v, true);
}

// Copies the value unescaped, so it takes only the fixed texts of this file, never record data.
void literalMember(std::string& out, const char* k, const char* v) {
  key(out, k);
  out.push_back('"');
  out.append(v);  // fixed texts with nothing to escape
  out.push_back('"');
}

void numberMember(std::string& out, const char* k, std::uint64_t v) {
  key(out, k);
  appendUnsigned(out, v);
}

}  // namespace

// Under two bytes there is no whole UTF-16 unit. Otherwise at most kEventLogTextCapBytes bytes are
// decoded; for example, 10000 remaining bytes pass 4096.
std::string readUTF16String(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return {};
  return utf16leToUtf8(data, std::min(size, kEventLogTextCapBytes));
}

// size is the record's own Length, not the whole buffer, so texts cannot run into the next record.
std::optional<EventLogRecord> parseEventLogRecord(const std::uint8_t* data, std::size_t size) {
  if (size < kEventLogRecordHeaderBytes) return std::nullopt;
  EventLogRecord r;
  r.recordNumber = u32(data + 8);
  r.timeGenerated = u32(data + 12);
  r.eventId = u16(data + 20);
  r.eventType = u16(data + 24);
  r.category = u16(data + 28);
  // The source name gets every byte from the end of the header to the end of the record.
  if (size > kEventLogRecordHeaderBytes) {
    r.providerName = readUTF16String(data + kEventLogRecordHeaderBytes, size - kEventLogRecordHeaderBytes);
  }
  // An offset of 0, or one at or past the record's end, means no strings and no message.
  const std::uint32_t stringOffset = u32(data + 36);
  if (stringOffset != 0 && stringOffset < size) {
    // Each string is capped like every text, but the next one starts past the whole string.
    const std::uint16_t numStrings = u16(data + 26);
    // Every string takes at least its 2-byte terminator, so the reservation is bounded by the
    // remaining bytes: a count of 65535 with 20 bytes left reserves 10.
    r.strings.reserve(std::min<std::size_t>(numStrings, (size - stringOffset) / 2));
    std::size_t at = stringOffset;
    // After decoding a string, the scan walks 2-byte units to its terminator, independently of the
    // text cap. For example, 'A',0,0,0 at the offset yields "A", and the next string starts 4
    // bytes later. The at + 1 < size test stops the scan on a lone trailing byte.
    for (std::uint16_t i = 0; i < numStrings && at < size; ++i) {
      r.strings.push_back(readUTF16String(data + at, size - at));
      while (at + 1 < size && (data[at] != 0 || data[at + 1] != 0)) at += 2;
      at += 2;
    }
    // With no strings read (NumStrings 0), the message is still decoded from StringOffset.
    r.message = r.strings.empty() ? readUTF16String(data + stringOffset, size - stringOffset) : r.strings.front();
  }
  return r;
}

// Example: type 16, id 4625 on "Security" gives level warn, outcome failure, category
// authentication, action logon_failure, type start. Other event types keep level "info" and
// severity 0. Channel names are compared exactly.
EventLogClassification classifyEventLogRecord(std::uint16_t eventType, std::uint16_t eventId, std::string_view channel) {
  EventLogClassification c;
  switch (eventType) {
    case 1: c.level = "error"; c.severity = 2; break;
    case 2: c.level = "warn"; c.severity = 4; break;
    case 4: c.severity = 6; break;
    case 8: c.outcome = "success"; c.category = "authentication"; break;
    case 16: c.level = "warn"; c.outcome = "failure"; c.category = "authentication"; break;
    default: break;
  }
  const bool security = channel == "Security";
  if (c.category == nullptr) c.category = security ? "authentication" : channel == "Application" ? "process" : "host";
  if (security) {
    for (const SecurityEntry& e : kSecurityTable) {
      if (e.id != eventId) continue;
      c.action = e.action;
      c.type = e.type;
      if (e.category != nullptr) c.category = e.category;
      break;
    }
  }
  return c;
}

// Members must stay in byte order of their keys to match the standard writer's sorted output. For
// example, "winlog.category" sorts before "winlog.channel", and "winlog.event_data.strings" before
// "winlog.event_id". A new key has to be placed accordingly.
void appendEventLogLine(std::string& out, const EventLogRecord& r, std::string_view channel, std::string_view dataset) {
  const EventLogClassification cls = classifyEventLogRecord(r.eventType, r.eventId, channel);
  const char* level = cls.level;
  const char* outcome = cls.outcome;
  const char* category = cls.category;
  const char* action = cls.action;
  const char* type = cls.type;
  const int severity = cls.severity;

  // Appends to out without clearing it.
  out.push_back('{');
  // Members in sorted key order.
  key(out, "@timestamp");
  out.push_back('"');
  appendRfc3339Seconds(out, r.timeGenerated);
  out.push_back('"');
  textMember(out, "dataset", dataset);
  if (action != nullptr) literalMember(out, "event.action", action);
  literalMember(out, "event.category", category);
  literalMember(out, "event.kind", "event");
  literalMember(out, "event.module", "winlog");
  if (outcome != nullptr) literalMember(out, "event.outcome", outcome);
  if (severity != 0) numberMember(out, "event.severity", static_cast<std::uint64_t>(severity));
  if (type != nullptr) literalMember(out, "event.type", type);
  literalMember(out, "log.level", level);
  key(out, "message");
  // Without a message, a text such as "EventID=4624 Channel=Security" is written instead.
  if (!r.message.empty()) {
    appendJsonString(out, r.message, true);
  } else {
    std::string fallback = "EventID=";
    appendUnsigned(fallback, r.eventId);
    fallback.append(" Channel=");
    fallback.append(channel);
    appendJsonString(out, fallback, true);
  }
  numberMember(out, "winlog.category", r.category);
  textMember(out, "winlog.channel", channel);
  if (!r.strings.empty()) {
    key(out, "winlog.event_data.strings");
    out.push_back('[');
    // The budget counts the bytes written after '['. The string that would pass it is removed
    // together with its comma by resize(before), and all later strings are dropped too. For
    // example, a first string that encodes to 40000 bytes leaves "[]".
    const std::size_t start = out.size();
    for (const std::string& s : r.strings) {
      const std::size_t before = out.size();
      if (before != start) out.push_back(',');
      appendJsonString(out, s, true);
      if (out.size() - start > kEventLogStringsBudgetBytes) {
        out.resize(before);
        break;
      }
    }
    out.push_back(']');
  }
  numberMember(out, "winlog.event_id", r.eventId);
  if (!r.providerName.empty()) textMember(out, "winlog.provider_name", r.providerName);
  numberMember(out, "winlog.record_id", r.recordNumber);
  out.push_back('}');
}

void walkEventLogBuffer(const std::uint8_t* data, std::size_t bytesRead,
                        const std::function<void(const EventLogRecord&)>& fn) {
  std::size_t offset = 0;
  // Each record needs 56 bytes left. A bad Length ends the whole walk with no attempt to
  // resynchronise. Because Length is checked to be at least 56, the parse never comes back empty
  // here, and fn runs for each record walked.
  while (offset < bytesRead && offset + kEventLogRecordHeaderBytes <= bytesRead) {
    const std::uint32_t length = u32(data + offset);
    if (length < kEventLogRecordHeaderBytes || length > bytesRead - offset) break;
    if (auto r = parseEventLogRecord(data + offset, length)) fn(*r);
    offset += length;
  }
}

}  // namespace zarvo::collectors
