// Event log buffer parsing: full 64 KiB read buffers of typical Security records walked,
// parsed and written as queue lines, the collector's per-record work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/eventlog/eventlog_record.h"

namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void text(std::vector<std::uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

std::vector<std::uint8_t> record(std::uint32_t number) {
  std::vector<std::uint8_t> b(56, 0);
  put32(b, 8, number);
  put32(b, 12, 1714979289 + number);
  put32(b, 20, number % 3 == 0 ? 4625 : 4624);
  b[24] = number % 3 == 0 ? 16 : 8;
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
  put32(b, 0, static_cast<std::uint32_t>(b.size()));
  return b;
}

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
  out.reserve(1 << 20);
  for (auto _ : state) {
    out.clear();
    zarvo::collectors::walkEventLogBuffer(buf.data(), buf.size(), [&](const zarvo::collectors::EventLogRecord& r) {
      if (r.recordNumber <= 0) return;
      zarvo::collectors::appendEventLogLine(out, r, "Security", "winlog");
      out.push_back('\n');
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perBuffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
  state.counters["records_per_buffer"] = static_cast<double>(perBuffer);
}
BENCHMARK(BM_EventLogBufferToLines);

}  // namespace

BENCHMARK_MAIN();
