// Event log parsing, the collector's per-record work: full 64 KiB read buffers of typical
// Security records walked, parsed and written as queue lines; and rendered Sysmon events (the
// formatted XML form) parsed and written as queue lines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/eventlog/channel_event.h"
#include "collectors/eventlog/eventlog_record.h"

namespace {

// Writes v little-endian at byte offset at; the caller must have the four bytes already sized.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends s as UTF-16LE with a two-byte terminator, the string form inside an event log record.
void text(std::vector<std::uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// Builds one record in the classic layout. The 56-byte fixed header is followed by the source and
// computer names, then the inserted strings at the offset stored at 36, then four closing bytes.
// The sizes are the same for every number: 56 + 72 + 34 = 162, padded to 164 (the string offset),
// + 18 + 36 + 20 = 238, padded to 240, + 4 = 244 bytes.
std::vector<std::uint8_t> record(std::uint32_t number) {
  std::vector<std::uint8_t> b(56, 0);
  put32(b, 8, number);
  // The time field rises by one second per record.
  put32(b, 12, 1714979289 + number);
  // Every third record gets the other event id and, at 24, the other type, so the parser sees
  // both.
  put32(b, 20, number % 3 == 0 ? 4625 : 4624);
  b[24] = number % 3 == 0 ? 16 : 8;
  b[26] = 3;  // NumStrings: every one goes to the line
  // The category is the 16-bit little-endian value 0x3100.
  b[28] = 0x00;
  b[29] = 0x31;
  text(b, u"Microsoft-Windows-Security-Auditing");
  text(b, u"WORKSTATION-0042");
  while (b.size() % 4) b.push_back(0);
  put32(b, 36, static_cast<std::uint32_t>(b.size()));
  text(b, u"S-1-5-18");
  text(b, u"WORKSTATION-0042$");
  text(b, u"WORKGROUP");
  while (b.size() % 4) b.push_back(0);
  b.resize(b.size() + 4);
  // Length goes in last, once the size including padding and the closing four bytes is known.
  put32(b, 0, static_cast<std::uint32_t>(b.size()));
  return b;
}

// Packs whole records until the next would pass 64 KiB. At 244 bytes each that is 268 records in
// 65392 bytes, and a 269th would make 65636.
std::vector<std::uint8_t> buffer(std::size_t& records) {
  std::vector<std::uint8_t> buf;
  records = 0;
  for (std::uint32_t n = 1;; ++n) {
    auto r = record(n);
    if (buf.size() + r.size() > 65536) break;
    buf.insert(buf.end(), r.begin(), r.end());
    ++records;
  }
  return buf;
}

void BM_EventLogBufferToLines(benchmark::State& state) {
  std::size_t perBuffer = 0;
  const auto buf = buffer(perBuffer);
  std::string out;
  // Reserved once; clear keeps the capacity, so after the first pass the timed loop does not grow
  // the string.
  out.reserve(1 << 20);
  for (auto _ : state) {
    out.clear();
    zarvo::collectors::walkEventLogBuffer(buf.data(), buf.size(), [&](const zarvo::collectors::EventLogRecord& r) {
      // The records built above carry numbers from 1 at offset 8.
      if (r.recordNumber <= 0) return;
      zarvo::collectors::appendEventLogLine(out, r, "Security", "winlog");
      out.push_back('\n');
    });
    benchmark::DoNotOptimize(out.data());
  }
  // Items are records and bytes are buffer bytes, so the report gives records per second and read
  // throughput.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perBuffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
  // Reported as a counter, so the per-buffer record count (268 here) shows beside the timing.
  state.counters["records_per_buffer"] = static_cast<double>(perBuffer);
}
BENCHMARK(BM_EventLogBufferToLines);

constexpr const char* kSysmonEvent =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
    "Name='Microsoft-Windows-Sysmon' Guid='{5770385f-c22a-43e0-bf4c-06f5698ffbd9}'/><EventID>1</EventID><Version>5</Version>"
    "<Level>4</Level><Task>1</Task><Opcode>0</Opcode><Keywords>0x8000000000000000</Keywords><TimeCreated "
    "SystemTime='2024-05-06T07:08:09.1234567Z'/><EventRecordID>48213</EventRecordID><Correlation/><Execution "
    "ProcessID='3216' ThreadID='4100'/><Channel>Microsoft-Windows-Sysmon/Operational</Channel><Computer>WS-0042.corp.example"
    "</Computer><Security UserID='S-1-5-18'/></System><EventData><Data Name='RuleName'>-</Data><Data Name='UtcTime'>"
    "2024-05-06 07:08:09.120</Data><Data Name='ProcessGuid'>{8a3d1c2e-0c19-6638-2a01-000000000f00}</Data><Data "
    "Name='ProcessId'>6120</Data><Data Name='Image'>C:\\Windows\\System32\\cmd.exe</Data><Data Name='FileVersion'>"
    "10.0.19041.746</Data><Data Name='Description'>Windows Command Processor</Data><Data Name='Product'>Microsoft Windows "
    "Operating System</Data><Data Name='Company'>Microsoft Corporation</Data><Data Name='OriginalFileName'>Cmd.Exe</Data>"
    "<Data Name='CommandLine'>cmd.exe /c \"whoami &amp; net user\"</Data><Data Name='CurrentDirectory'>"
    "C:\\Users\\alice\\</Data><Data Name='User'>CORP\\alice</Data><Data Name='LogonGuid'>"
    "{8a3d1c2e-0b11-6638-9bd2-050000000000}</Data><Data Name='LogonId'>0x5d29b</Data><Data Name='TerminalSessionId'>1</Data>"
    "<Data Name='IntegrityLevel'>Medium</Data><Data Name='Hashes'>SHA256=4D89FC34E1A4B1A1E6A8A9B4F7D2C8E1A0B3C5D7E9F1A3B5C7D9E1F3A5B7C9D1</Data>"
    "<Data Name='ParentProcessGuid'>{8a3d1c2e-0b12-6638-1c01-000000000f00}</Data><Data Name='ParentProcessId'>4412</Data>"
    "<Data Name='ParentImage'>C:\\Windows\\explorer.exe</Data><Data Name='ParentCommandLine'>C:\\Windows\\Explorer.EXE</Data>"
    "<Data Name='ParentUser'>CORP\\alice</Data></EventData><RenderingInfo Culture='en-US'><Message>Process Create:&#13;&#10;"
    "RuleName: -&#13;&#10;UtcTime: 2024-05-06 07:08:09.120&#13;&#10;Image: C:\\Windows\\System32\\cmd.exe</Message>"
    "<Level>Information</Level><Task>Process Create (rule: ProcessCreate)</Task><Opcode>Info</Opcode><Channel></Channel>"
    "<Provider></Provider><Keywords></Keywords></RenderingInfo></Event>";

void BM_ChannelEventToLine(benchmark::State& state) {
  // Copied once outside the loop; each iteration times only the parse and the line.
  const std::string xml = kSysmonEvent;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto ev = zarvo::collectors::parseChannelEventXml(xml);
    // If the parse fails nothing is written, and the iteration times the parse alone.
    if (ev) zarvo::collectors::appendChannelEventLine(out, *ev, "Microsoft-Windows-Sysmon/Operational", "winlog");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Bytes count the XML text in, not the line out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ChannelEventToLine);

}  // namespace

BENCHMARK_MAIN();
