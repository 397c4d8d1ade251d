/*
 * Reads the start-time settings from the environment into the two settings structs, falling back
 * to this build's default paths and the product's fallbacks. parseQueuePaths turns the ZARVO_QUEUE
 * list into the queue paths, and the first of them becomes the primary queue. readCoreSettings
 * reads its values in a fixed order and calls the optional start-up steps at their place, each
 * step seeing only the settings read before it; the start times are taken last.
 */
#include "core/settings.h"

#include "core/env.h"
#include "core/product.h"
#include "platform/build_info.h"

namespace zarvo {

namespace {

// Trims, from both ends, the same six characters that isspace treats as space in the C locale; an
// all-space text becomes empty.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> parseQueuePaths(std::string_view value, std::string_view fallback) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    // With no comma left the piece runs to the end of value; otherwise it stops just before the
    // comma.
    const auto piece = trimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) out.emplace_back(fallback);
  return out;
}

std::string defaultQueuePath() { return platform::joinPath(platform::defaultDataDir(), "queue.jsonl"); }
std::string defaultDockerQueuePath() {
  return platform::joinPath(platform::defaultDataDir(), "docker.queue.jsonl");
}
std::string defaultAgentIdFile() { return platform::joinPath(platform::defaultDataDir(), "agent.id"); }

Duration positiveOr(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

CollectorSettings readCollectorSettings() {
  CollectorSettings s;
  s.forwardInternalLogs = switchEnv("ZARVO_FORWARD_INTERNAL_LOGS", true);
  s.queuePaths = parseQueuePaths(Getenv("ZARVO_QUEUE", defaultQueuePath()), product::kCollectorQueueFallback);
  // front() cannot fail here, since parseQueuePaths always returns at least one path.
  s.primaryQueue = s.queuePaths.front();
  s.dockerQueue = Getenv("ZARVO_DOCKER_QUEUE", defaultDockerQueuePath());
  s.apiUrl = Getenv("API_URL", product::kDefaultApiUrl);
  s.caFile = Getenv("ZARVO_CA_FILE", "");
  s.clientCert = Getenv("ZARVO_CLIENT_CERT", "");
  s.clientKey = Getenv("ZARVO_CLIENT_KEY", "");
  return s;
}

std::int64_t readBatchSize() { return AtoiEnv("BATCH_SIZE", 100); }
Duration readPollInterval() { return DurationEnv("POLL_INTERVAL", std::chrono::seconds(5)); }

CoreSettings readCoreSettings(const CoreInitSteps& steps, Clock& clock) {
  using namespace std::chrono;
  CoreSettings s;
  s.queuePaths = parseQueuePaths(Getenv("ZARVO_QUEUE", defaultQueuePath()), product::kCoreQueueFallback);
  s.primaryQueue = s.queuePaths.front();
  s.dockerQueue = Getenv("ZARVO_DOCKER_QUEUE", defaultDockerQueuePath());
  s.apiUrl = Getenv("API_URL", product::kDefaultApiUrl);
  s.wsBaseUrl = Getenv("ZARVO_WS_BASE_URL", "");
  s.batchSize = readBatchSize();
  s.pollInterval = readPollInterval();
  s.metricsInterval = DurationEnv("METRICS_INTERVAL", seconds(10));
  s.caFile = Getenv("ZARVO_CA_FILE", "");
  s.clientCert = Getenv("ZARVO_CLIENT_CERT", "");
  s.clientKey = Getenv("ZARVO_CLIENT_KEY", "");
  // Each step is skipped when unset.
  if (steps.buildAgentHttpClient) steps.buildAgentHttpClient(s);
  s.agentIdFile = Getenv("ZARVO_AGENT_ID_FILE", defaultAgentIdFile());
  if (steps.loadApiKey) steps.loadApiKey(s);
  s.heartbeatInterval = DurationEnv("ZARVO_HEARTBEAT_INTERVAL", seconds(60));
  s.configSyncInterval = DurationEnv("ZARVO_CONFIG_SYNC_INTERVAL", seconds(300));
  if (steps.buildUploadBreaker) steps.buildUploadBreaker(s);
  s.startWall = clock.wallNow();
  s.startMono = clock.monotonicNow();
  return s;
}

}  // namespace zarvo
