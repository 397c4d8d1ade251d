// Which command lines the agent may run on the backend's behalf: a fixed blocklist of
// destructive commands checked first, the policy's own blocklist, then its allowlist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::automation {

struct PolicyDecision {
  bool allowed = false;
  std::string reason;
};

struct CommandPolicy {
  // When not empty, a command line must match one of these.
  std::vector<std::string> Allowlist;
  // Checked after the built-in blocklist.
  std::vector<std::string> Blocklist;
  std::int64_t MaxTimeout = 300;     // seconds
  std::int64_t MaxOutput = 1048576;  // bytes per stream
  bool AuditAll = true;              // informational: every execution is audited anyway

  PolicyDecision IsAllowed(const std::string& command, const std::vector<std::string>& args) const;
};

// The policy the agent runs with: no allowlist, no extra blocklist, 300 s, 1 MiB.
CommandPolicy defaultCommandPolicy();

// The always-checked patterns, in checking order.
const std::vector<std::string>& builtinBlocklist();

// Whether pattern matches the command line (both trimmed): equal, or a whole-line wildcard
// match ("*" and "?" never match a backslash, which is an ordinary character), or, for a
// pattern ending in "*", a literal prefix match. Anchored at the start of the line.
bool matchCommand(std::string_view pattern, std::string_view commandLine);

// The command, then each argument after one space; arguments are not quoted. Used for policy
// checks and audit records only: the program always gets its arguments one by one.
std::string buildFullCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace zarvo::automation
