// The classic event log read buffer: any bytes walked record by record as ReadEventLogW would
// return them, each record's line written as the collector does. Every line must be one JSON
// object, byte for byte what the standard writer makes of it (broken UTF-16 included).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "collectors/eventlog/eventlog_record.h"
#include "core/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo::collectors::walkEventLogBuffer(data, size, [](const zarvo::collectors::EventLogRecord& r) {
    std::string line;
    zarvo::collectors::appendEventLogLine(line, r, "System", "winlog");
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
      std::fprintf(stderr, "event log line does not parse: %s\n", line.c_str());
      std::abort();
    }
    auto again = zarvo::toJson(doc);
    if (!doc.is_object() || !again || *again != line) {
      std::fprintf(stderr, "event log line is not the standard writer's: %s\n", line.c_str());
      std::abort();
    }
  });
  // A single record read directly, as the collector's first read of a channel does.
  (void)zarvo::collectors::parseEventLogRecord(data, size);
  (void)zarvo::collectors::readUTF16String(data, size);
  return 0;
}
