// The environment a child program starts with, the same rule on every platform: the agent's
// own environment without the agent's secrets, then the run's additions. Every program the agent
// starts (remote commands, playbook steps, the inventory's helpers, the Docker client) gets it
// from the process runner, so no caller can forget the stripping.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::platform {

// Whether a variable of this name holds one of the agent's own secrets: its API key under every
// name the agent reads it by (ZARVO_API_KEY, API_KEY, AGENT_TOKEN, TRELLVOX_API_KEY), its
// enrollment token, its client key, and any other product setting (ZARVO_ or TRELLVOX_) whose
// name says key, token, secret, password or credential. Names compare without regard to case.
bool isAgentSecretVariable(std::string_view name);

// The child's entries ("NAME=VALUE"): the agent's entries without its secrets, then each
// addition (secret names dropped too); a later entry of a name replaces an earlier one in place
// of being repeated. ignoreCase: names compare without regard to case (Windows). An entry whose
// name starts with "=" (Windows keeps a drive's current folder so) is kept as it is.
std::vector<std::string> childEnvironment(const std::vector<std::string>& agentEntries,
                                          const std::vector<std::pair<std::string, std::string>>& additions,
                                          bool ignoreCase);

}  // namespace zarvo::platform
