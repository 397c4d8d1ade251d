// The --config-test command: shows the main settings, checks the agent's directories (an
// existing one, and who else can write there; a missing one, whether the agent can create it;
// none is created), tries the backend with a HEAD request, and gives a verdict.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/http.h"

namespace zarvo::op {

// The HEAD request's limit; the request has none of its own.
inline constexpr Duration kConfigTestHeadLimit = std::chrono::seconds(10);

struct ConfigTestInputs {
  std::string apiUrl;       // the effective backend URL
  std::string apiKey;       // ZARVO_API_KEY as set
  std::string agentIdFile;  // ZARVO_AGENT_ID_FILE as set (empty when unset)
  std::string queuePath;    // the effective primary queue path
  std::string defaultAgentIdFile;  // checked when agentIdFile is empty
  // The host's remote-work policy as the status report shows it (null: no section). A policy
  // file that cannot be used fails the test.
  nlohmann::ordered_json hostPolicy;
};

struct ConfigTestResult {
  std::string report;  // everything written to standard output
  bool passed = false;
};

// Pads s with blanks to width characters (code points); a longer s is never cut.
std::string padRight(std::string_view s, std::size_t width);

// The report. `http` is the plain client (system trust store, no client certificate).
ConfigTestResult configTest(const ConfigTestInputs& in, platform::HttpClient& http);

// The plain client of the check: the system's roots, no client certificate, the 10 s limit.
std::shared_ptr<platform::HttpClient> newConfigTestHttpClient(Clock& clock);

// Reads the variables, prints the report and returns the exit code (0 passed, 1 failed).
int runConfigTest(const std::string& effectiveApiUrl, const std::string& effectiveQueuePath, Clock& clock,
                  const nlohmann::ordered_json& hostPolicy);

}  // namespace zarvo::op
