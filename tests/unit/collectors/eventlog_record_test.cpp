/*
 * Checks how a raw event log record is turned into one JSON line. `parseEventLogRecord` decodes
 * the bytes that `eventLogRecordBytes` builds from a spec, and `appendEventLogLine` writes the
 * parsed record with a channel and a dataset. `readUTF16String` reads the texts.
 * `walkEventLogBuffer` calls back once per whole record found in a buffer. Bytes are edited
 * between building and parsing to reach truncated, oversized and empty fields.
 */
#include "collectors/eventlog/eventlog_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "fakes/fake_windows.h"

namespace zarvo::collectors {
namespace {

using testing::EventLogRecordSpec;
using testing::eventLogRecordBytes;

// Builds the bytes from the spec, parses them, writes one line and returns it parsed. The dataset
// is "winlog" unless a test passes another.
nlohmann::json lineOf(const EventLogRecordSpec& spec, const std::string& channel, const std::string& dataset = "winlog") {
  const auto bytes = eventLogRecordBytes(spec);
  auto r = parseEventLogRecord(bytes.data(), bytes.size());
  EXPECT_TRUE(r.has_value());
  std::string line;
  appendEventLogLine(line, *r, channel, dataset);
  // The line is exactly what the standard writer makes of the record as a map.
  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(*toJson(doc), line);
  return doc;
}

// Only the event ID and the type vary from case to case. Per the expected keys, the Security table
// applies only on the Security channel: 4688 on System gives category host and no action.
TEST(EventLogRecord, MapsTypeChannelAndSecurityTable) {
  struct Case {
    const char* name;
    std::uint32_t eventId;
    std::uint16_t type;
    const char* channel;
    nlohmann::json expected;  // the keys that must match; null means absent
  };
  const nlohmann::json absent = nullptr;
  // The second case shows that bits above the low part are dropped: 0x40000000 | 4624 comes out as
  // event_id 4624. Types map to levels: 1 gives error with severity 2, 2 gives warn with 4, 4
  // gives severity 6, 0 gives info, and 16 gives warn with no severity.
  const Case cases[] = {
      {"audit failure logon", 4625, 16, "Security",
       {{"log.level", "warn"}, {"event.outcome", "failure"}, {"event.category", "authentication"}, {"event.type", "start"},
        {"event.action", "logon_failure"}, {"event.severity", absent}}},
      {"qualifier bits ignored", 0x40000000u | 4624, 8, "Security",
       {{"winlog.event_id", 4624}, {"event.action", "logon_success"}, {"event.outcome", "success"}}},
      {"process creation on Security", 4688, 8, "Security",
       {{"event.category", "process"}, {"event.action", "process_created"}, {"event.type", "start"}}},
      {"process creation elsewhere", 4688, 4, "System",
       {{"event.category", "host"}, {"event.action", absent}, {"event.type", absent}, {"event.severity", 6}}},
      {"error on Application", 1000, 1, "Application",
       {{"log.level", "error"}, {"event.severity", 2}, {"event.category", "process"}}},
      {"warning", 7, 2, "System", {{"log.level", "warn"}, {"event.severity", 4}}},
      {"type 0 on Security", 4648, 0, "Security",
       {{"log.level", "info"}, {"event.category", "authentication"}, {"event.action", "explicit_credentials"},
        {"event.type", absent}, {"event.outcome", absent}}},
      {"iam", 4732, 8, "Security", {{"event.category", "iam"}, {"event.type", "change"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLogRecordSpec spec;
    spec.eventId = c.eventId;
    spec.eventType = c.type;
    const auto doc = lineOf(spec, c.channel);
    // Only the keys a case lists are checked, so other keys may appear without failing it.
    for (const auto& [k, v] : c.expected.items()) {
      if (v.is_null()) {
        EXPECT_FALSE(doc.contains(k)) << k;
      } else {
        EXPECT_EQ(doc.value(k, nlohmann::json()), v) << k;
      }
    }
  }
}

// The timestamp checked here is not set by the test, so it is the spec's default time.
TEST(EventLogRecord, FixedKeysAndTexts) {
  EventLogRecordSpec spec;
  // The largest 32-bit value, which must reach the line unchanged as record_id.
  spec.recordNumber = 4294967295u;
  spec.category = 12544;
  // The non-BMP character is two UTF-16 units, and it must come out as a single UTF-8 character in
  // provider_name.
  spec.source = u"Caf\u00e9 \U0001F600";  // a surrogate pair
  spec.strings = {u"S-1-5-18 <logon> & \"more\"", u"second"};
  // Quotes, angle brackets and the ampersand survive the JSON round trip in lineOf, and the first
  // string becomes the message.
  const auto doc = lineOf(spec, "Security", "custom");
  EXPECT_EQ(doc["@timestamp"], "2024-05-06T07:08:09Z");
  EXPECT_EQ(doc["dataset"], "custom");
  EXPECT_EQ(doc["event.kind"], "event");
  EXPECT_EQ(doc["event.module"], "winlog");
  EXPECT_EQ(doc["winlog.channel"], "Security");
  EXPECT_EQ(doc["winlog.record_id"], 4294967295u);
  EXPECT_EQ(doc["winlog.category"], 12544);
  EXPECT_EQ(doc["winlog.provider_name"], "Caf\u00e9 \U0001F600");
  EXPECT_EQ(doc["message"], "S-1-5-18 <logon> & \"more\"");
}

TEST(EventLogRecord, EveryInsertionStringInOrderBesideTheMessage) {
  // A logon's strings: the account, its domain, the logon type and the address come after the
  // first one, which alone makes the message.
  EventLogRecordSpec logon;
  // The empty second string keeps its place. The 3000-unit string is cut to 2048 characters, the
  // same cap that readUTF16String applies.
  logon.strings = {u"S-1-5-18", u"", u"alice", u"CORP", u"3", u"10.0.0.7", std::u16string(3000, u'x')};
  const auto doc = lineOf(logon, "Security");
  EXPECT_EQ(doc["message"], "S-1-5-18");
  EXPECT_EQ(doc["winlog.event_data.strings"],
            nlohmann::json({"S-1-5-18", "", "alice", "CORP", "3", "10.0.0.7", std::string(2048, 'x')}));

  EventLogRecordSpec none;
  none.strings = {};
  // With no strings, the strings key is left out entirely rather than written as an empty array.
  EXPECT_FALSE(lineOf(none, "System").contains("winlog.event_data.strings"));

  // NumStrings larger than what the record holds: the strings stop at the record's end.
  EventLogRecordSpec cut;
  cut.strings = {u"one", u"two"};
  auto bytes = eventLogRecordBytes(cut);
  // Sets the count to 9 while only two strings were written. Parsing still succeeds and reads
  // texts until the record's bytes run out.
  bytes[26] = 9;
  auto r = parseEventLogRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->strings.size(), 3u);  // the two, then the record's trailing length read as text
  EXPECT_EQ(r->strings[0], "one");
  EXPECT_EQ(r->strings[1], "two");
}

TEST(EventLogRecord, ManyLongStringsKeepTheLineWithinTheQueueLimit) {
  EventLogRecordSpec spec;
  // Sixty strings of 2048 units each need about 60 × 2048 × 6 = 737280 bytes when escaped. That is
  // far over the 65535 limit, so the writer must drop strings from the end.
  spec.strings.assign(60, std::u16string(2048, u'\u0001'));  // each written as \u0001: six bytes a unit
  // The provider name adds 2048 × 6 = 12288 escaped bytes, which narrows the room left for the
  // strings.
  spec.source = std::u16string(2048, u'\u0002');
  const auto bytes = eventLogRecordBytes(spec);
  auto r = parseEventLogRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->strings.size(), 60u);
  std::string line;
  appendEventLogLine(line, *r, "System", "winlog");
  EXPECT_LE(line.size(), 65535u);
  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(*toJson(doc), line);
  const auto& kept = doc["winlog.event_data.strings"];
  // The kept strings are a prefix of the sixty: at least two and fewer than all. The first one
  // still matches the message.
  ASSERT_GE(kept.size(), 2u);
  EXPECT_LT(kept.size(), 60u);
  EXPECT_EQ(kept[0], doc["message"]);
}

TEST(EventLogRecord, FallbackMessageAndMissingProvider) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  };
  // Each edit leaves no usable first string, so the message falls back to "EventID=<id>
  // Channel=<channel>".
  const Case cases[] = {
      {"no insertion strings", [](auto& b) { testing::putU32(b, 36, 0); }},
      {"offset at the end", [](auto& b) { testing::putU32(b, 36, static_cast<std::uint32_t>(b.size())); }},
      {"offset past the end", [](auto& b) { testing::putU32(b, 36, 100000); }},
      {"empty first string", [](auto& b) {
         // Reads only the two low bytes of the little-endian offset, which is enough for this
         // small record. It then writes a NUL unit where the first string starts.
         const std::uint32_t at = b[36] | (b[37] << 8);
         b[at] = b[at + 1] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLogRecordSpec spec;
    spec.eventId = 7036;
    auto bytes = eventLogRecordBytes(spec);
    c.edit(bytes);
    auto r = parseEventLogRecord(bytes.data(), bytes.size());
    ASSERT_TRUE(r);
    std::string line;
    appendEventLogLine(line, *r, "System", "winlog");
    EXPECT_EQ(nlohmann::json::parse(line)["message"], "EventID=7036 Channel=System");
  }
  // A record of exactly the fixed part has no SourceName.
  std::vector<std::uint8_t> bare(56, 0);
  testing::putU32(bare, 0, 56);
  auto r = parseEventLogRecord(bare.data(), bare.size());
  ASSERT_TRUE(r);
  std::string line;
  appendEventLogLine(line, *r, "System", "winlog");
  EXPECT_FALSE(nlohmann::json::parse(line).contains("winlog.provider_name"));
  EXPECT_FALSE(parseEventLogRecord(bare.data(), 55));
}

TEST(EventLogRecord, Utf16TextStopsAtNulCapOrEnd) {
  const std::uint8_t unpaired[] = {0x3d, 0xd8, 'A', 0, 0, 0, 'B', 0};  // lone high surrogate, A, NUL, B
  // A lone high surrogate becomes U+FFFD, and the NUL stops the read before "B".
  EXPECT_EQ(readUTF16String(unpaired, sizeof unpaired), "\xEF\xBF\xBD" "A");
  const std::uint8_t odd[] = {'x', 0, 'y'};
  // A trailing odd byte is not a whole unit, so it is dropped; a single byte gives an empty
  // string.
  EXPECT_EQ(readUTF16String(odd, 3), "x");
  EXPECT_EQ(readUTF16String(odd, 1), "");
  std::vector<std::uint8_t> longText(10000, 0);
  for (std::size_t i = 0; i < longText.size(); i += 2) longText[i] = 'a';
  // 5000 ASCII units are cut at 2048 bytes of output.
  EXPECT_EQ(readUTF16String(longText.data(), longText.size()).size(), 2048u);
}

TEST(EventLogRecord, BufferWalkStopsAtShortOrOverlongLength) {
  std::vector<std::uint8_t> buf;
  for (std::uint32_t n : {10u, 11u, 12u}) {
    EventLogRecordSpec spec;
    spec.recordNumber = n;
    const auto r = eventLogRecordBytes(spec);
    buf.insert(buf.end(), r.begin(), r.end());
  }
  auto numbers = [](const std::vector<std::uint8_t>& b, std::size_t n) {
    std::vector<std::uint32_t> out;
    walkEventLogBuffer(b.data(), n, [&](const EventLogRecord& r) { out.push_back(r.recordNumber); });
    return out;
  };
  // Three records placed back to back are all visited, in buffer order.
  EXPECT_EQ(numbers(buf, buf.size()), (std::vector<std::uint32_t>{10, 11, 12}));
  const std::size_t one = eventLogRecordBytes({}).size();
  // The third record cut short by the bytes read.
  EXPECT_EQ(numbers(buf, buf.size() - 1), (std::vector<std::uint32_t>{10, 11}));
  // A Length below 56 in the second record ends the walk; the third is not read.
  auto bad = buf;
  testing::putU32(bad, one, 40);
  // Setting the second record's length to 40, below the 56-byte minimum, stops the walk after the
  // first record.
  EXPECT_EQ(numbers(bad, bad.size()), (std::vector<std::uint32_t>{10}));
  // Fewer than 56 bytes left: no record.
  EXPECT_EQ(numbers(buf, 55), (std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace zarvo::collectors
