// A channel event as the Event Log API renders it: any text read as event XML (the depth bound
// keeps the XML reader's recursion in check), and every event that parses written as the
// collector writes it. The line must be one JSON object, the standard writer's bytes, within the
// queue readers' limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collectors/eventlog/channel_event.h"
#include "core/json_writer.h"
#include "pipeline/queue_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto ev = zarvo::collectors::parseChannelEventXml(xml);
  if (!ev) return 0;
  std::string line;
  zarvo::collectors::appendChannelEventLine(line, *ev, "Microsoft-Windows-Sysmon/Operational", "winlog");
  if (line.empty()) return 0;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    std::fprintf(stderr, "channel event line does not parse: %s\n", line.c_str());
    std::abort();
  }
  // Text that is no UTF-8 is written as \ufffd, which reads back as U+FFFD itself and is then
  // written as its bytes: such a line is compared after one more round.
  auto again = zarvo::toJson(doc);
  const bool replaced = line.find("\\ufffd") != std::string::npos;
  if (!doc.is_object() || !again || (!replaced && *again != line) ||
      (replaced && zarvo::toJson(nlohmann::json::parse(*again)).value_or("") != *again)) {
    std::fprintf(stderr, "channel event line is not the standard writer's: %s\n", line.c_str());
    std::abort();
  }
  if (line.size() > zarvo::pipeline::kMaxQueueLineBytes) {
    std::fprintf(stderr, "channel event line is over the queue limit: %zu bytes\n", line.size());
    std::abort();
  }
  return 0;
}
