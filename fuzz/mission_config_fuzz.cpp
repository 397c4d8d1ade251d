// The mission configuration document as the backend sends it: decoded, then stored and read
// through every gate and the sync summary, as the configuration sync does with it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "control/mission_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = zarvo::decodeAgentConfig(body);
  if (!doc) {
    (void)doc.error().text();
    return 0;
  }
  zarvo::Missions missions;
  auto fetched = std::move(*doc);
  (void)zarvo::syncAgentConfig(
      missions, [&]() -> zarvo::Expected<zarvo::AgentConfig> { return fetched; }, [] {});
  (void)missions.isEventLogEnabled();
  (void)missions.isWindowsInventoryEnabled();
  (void)missions.isWindowsVulnerabilityEnabled();
  (void)missions.isShellCollectionEnabled();
  (void)missions.isDockerCollectionEnabled();
  (void)missions.isRemoteCommandsEnabled();
  (void)missions.shouldCollectLogs();
  return 0;
}
