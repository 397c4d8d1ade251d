// Which command lines the agent may run on the backend's behalf: a fixed blocklist of
// destructive commands checked first, the policy's own blocklist, then its allowlist.
//
// The blocklists are matched against the command line as written and against its normalised
// forms (the program without its folder, white space runs collapsed, rm's flags in one spelling,
// on Windows without regard to case or a program's extension), and so against every command
// that a launcher or interpreter in it would run. They are a guard-rail: a command can always be
// spelt in a way no list foresees. An allowlist is the boundary: with one, only the command
// lines it names run, and a launcher or interpreter runs only where the allowlist names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "automation/command_unwrap.h"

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
  // How program names compare; the build's own unless a test asks for the other.
  CommandDialect Dialect = hostCommandDialect();

  PolicyDecision IsAllowed(const std::string& command, const std::vector<std::string>& args) const;
};

// The policy the agent runs with: no allowlist, no extra blocklist, 300 s, 1 MiB.
CommandPolicy defaultCommandPolicy();

// The always-checked patterns, in checking order: the 15 classic ones first, then the Windows and
// disk-wiping ones.
const std::vector<std::string>& builtinBlocklist();

// Nested commands (launchers, interpreters, substitutions) checked at most this deep, and at most
// this many commands per command line; a line beyond either is refused.
inline constexpr int kMaxCommandNesting = 16;
inline constexpr int kMaxCheckedCommands = 4096;

// Whether pattern matches the command line (both trimmed): equal, or a whole-line wildcard
// match ("*" and "?" never match a backslash, which is an ordinary character), or, for a
// pattern ending in "*", a literal prefix match. Anchored at the start of the line.
bool matchCommand(std::string_view pattern, std::string_view commandLine);

// The command, then each argument after one space; arguments are not quoted. Used for policy
// checks and audit records only: the program always gets its arguments one by one.
std::string buildFullCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace zarvo::automation
