// getAgentConfig: the missions document from the backend (GET /agent/config).
#pragma once

#include <string>

#include "control/mission_config.h"
#include "core/context.h"
#include "platform/http.h"

namespace zarvo {

// Fails with "agent token not available" (no request sent) when apiKey is empty; only a
// status of exactly 200 with a decodable document succeeds.
Expected<AgentConfig> getAgentConfig(const Context& ctx, platform::HttpClient& http, const std::string& apiUrl,
                                     const std::string& apiKey);

}  // namespace zarvo
