// The status command: a JSON report of the agent built in its own short-lived process from the
// identifier and key files and this process's resources; every live figure is a placeholder.
// Nothing contacts the backend or a running agent.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/host.h"
#include "telemetry/resource_status.h"

namespace zarvo::op {

// "****", then the key's last four characters when it has at least four.
std::string maskApiKey(std::string_view key);

// What the report is made of.
struct AgentStatusInputs {
  WallTime now{};
  std::chrono::seconds utcOffset{0};  // of the local time at `now`
  std::string agentVersion;           // ZARVO_VERSION or "v0.1.0"
  std::string agentId;                // trimmed content of the identifier file, or empty
  std::string apiKey;                 // trimmed content of the key file as stored, or empty
  telemetry::ResourceStatus resources;
  // The host's remote-work policy as it would apply (null: the section is left out).
  nlohmann::ordered_json hostPolicy;
};

// AgentStatus with its sections and keys in their declared order, then "host_policy".
nlohmann::ordered_json agentStatusJson(const AgentStatusInputs& in);

// The exit code for an overall status: healthy 0, degraded 1, critical 2, anything else 3.
int statusExitCode(std::string_view status);

// Re-indents compact JSON text with two spaces per level ("key": value, empty {} and [] kept).
std::string indentJson(std::string_view compact);

// Reads the files, prints the report with a line feed and returns the exit code (1 with
// "Error encoding status: %v" on standard error when it cannot be written). hostPolicy: the
// host policy section as the caller read it.
int runStatusCheck(platform::HostProbe& host, Clock& clock, const nlohmann::ordered_json& hostPolicy);

}  // namespace zarvo::op
