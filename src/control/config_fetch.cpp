/*
 * Fetches the agent configuration with one GET and decodes it; each failure is wrapped with the
 * stage that failed.
 */
#include "control/config_fetch.h"

#include <fmt/format.h>

namespace zarvo {

Expected<AgentConfig> getAgentConfig(const Context& ctx, platform::HttpClient& http, const std::string& apiUrl,
                                     const std::string& apiKey) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = platform::backendBase(apiUrl) + "/agent/config";
  // The URL is checked before the key, so a malformed base URL is reported even when the key is
  // also missing.
  if (auto u = platform::parseHttpUrl(req.url); !u) return fail(u.error().wrap("failed to create config request"));
  if (apiKey.empty()) return fail(Error::unavailable("agent token not available"));
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", apiKey}};
  auto resp = http.send(ctx, req);
  if (!resp) return fail(resp.error().wrap("config request failed"));
  // Any other status fails, 204 included, with the raw body in the message.
  if (resp->status != 200) {
    return fail(Error::unavailable(fmt::format("config request failed with status {}: {}", resp->status, resp->body)));
  }
  auto doc = decodeAgentConfig(resp->body);
  if (!doc) return fail(doc.error().wrap("failed to decode config"));
  return doc;
}

}  // namespace zarvo
