// The host's own remote-work policy: an optional JSON file owned by the host (never by the
// backend) with which its owner narrows what the backend may run there.
//
// The file (ZARVO_POLICY_FILE, else /etc/zarvo-brevanter/policy.json on Linux and policy.json in
// the data folder on Windows) is one JSON object; // and /* */ comments are allowed. Every member
// is optional:
//   "remote_commands"          true/false, default true
//   "playbooks"                true/false, default true
//   "allowlist", "blocklist"   lists of command patterns (the command policy's pattern language)
//   "max_timeout_seconds"      a command's longest time limit, default 300
//   "max_output_bytes"         bytes kept per output stream, default 1048576
//   "max_concurrent_commands"  remote commands at once, default 8
//   "max_concurrent_playbooks" playbook runs at once, default 4
//   "playbook_actions"         the step actions allowed, default all six
//   "write_roots"              absolute folders under which file_write and file_copy may write,
//                              default anywhere
// No file: the defaults. A file that cannot be read or parsed, that has an unknown member or a
// member of the wrong form, or that someone other than the administrators (and the agent's own
// account) can change, is refused: every remote command and playbook is then refused with a text
// that says why (it fails closed), and everything else goes on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/command_policy.h"
#include "automation/executor.h"
#include "automation/playbook_engine.h"
#include "core/error.h"

namespace zarvo::automation {

// The longest policy file read.
inline constexpr std::size_t kMaxHostPolicyBytes = 1024 * 1024;

struct HostPolicy {
  bool RemoteCommands = true;
  bool Playbooks = true;
  std::vector<std::string> Allowlist;
  std::vector<std::string> Blocklist;
  std::int64_t MaxTimeoutSeconds = 300;
  std::int64_t MaxOutputBytes = 1048576;
  std::int64_t MaxConcurrentCommands = kDefaultMaxConcurrentCommands;
  std::int64_t MaxConcurrentPlaybooks = kDefaultMaxConcurrentPlaybooks;
  std::optional<std::set<std::string>> PlaybookActions;   // none: all six
  std::optional<std::vector<std::string>> WriteRoots;     // none: anywhere
};

enum class HostPolicyStatus {
  Defaults,  // no file: the built-in defaults
  Loaded,    // the file is in force
  Refused,   // the file cannot be used: remote commands and playbooks are refused
};

struct HostPolicyState {
  std::string path;
  HostPolicyStatus status = HostPolicyStatus::Defaults;
  HostPolicy policy;  // the defaults unless Loaded
  std::string error;  // why the file was refused
};

// The file's path: ZARVO_POLICY_FILE when set, else the build's default.
std::string hostPolicyPath();

// The document's policy; InvalidArgument with a text naming the member at fault.
Expected<HostPolicy> parseHostPolicy(std::string_view text);

// Reads, checks and parses the file at path.
HostPolicyState loadHostPolicy(const std::string& path);

// What the state leaves to the executor and the playbook engine.
CommandPolicy commandPolicyFor(const HostPolicyState& state);
RemoteCommandGate remoteCommandGate(const HostPolicyState& state);
PlaybookGate playbookGate(const HostPolicyState& state);

// The policy in force, for the status report: its path, its status ("defaults", "loaded" or
// "refused"), the error when refused, and every member as it applies.
nlohmann::ordered_json hostPolicyJson(const HostPolicyState& state);

// One log line about the state, written once when the agent builds its executor.
std::string hostPolicyLogLine(const HostPolicyState& state);

}  // namespace zarvo::automation
