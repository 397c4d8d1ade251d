/*
 * Turns the host's policy file into what the executor and playbook engine enforce. loadHostPolicy
 * reads the file at the path hostPolicyPath picks, passes its text to parseHostPolicy, and records
 * the outcome as Defaults (no file), Refused (with the error text) or Loaded. The remaining
 * functions read only that state: commandPolicyFor, remoteCommandGate and playbookGate derive
 * limits and refusals from it, and hostPolicyJson and hostPolicyLogLine describe it. One bad
 * member fails the whole document, so no partial policy is ever kept.
 */
#include "automation/host_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/env.h"
#include "platform/build_info.h"
#include "platform/protected_file.h"

namespace zarvo::automation {

namespace {

// Upper bounds for the numeric members: 365 days (31,536,000 seconds), 1 GiB (1,073,741,824 bytes)
// per stream, and 1024 runs at once.
constexpr std::int64_t kMaxTimeoutSecondsLimit = 365LL * 24 * 3600;
constexpr std::int64_t kMaxOutputBytesLimit = 1LL << 30;
constexpr std::int64_t kMaxConcurrencyLimit = 1024;

Error invalid(const std::string& text) { return Error::invalidArgument(text); }

// Only a JSON true or false passes; a number or the string "true" is refused.
Expected<bool> readSwitch(const nlohmann::json& v, const std::string& name) {
  if (!v.is_boolean()) return fail(invalid(fmt::format("\"{}\" must be true or false", name)));
  return v.get<bool>();
}

// Only JSON integers within [lo, hi] pass, and a fraction such as 5.0 is refused. For example, 300
// within [1, 31,536,000] is returned as is, and -1 against lo 1 is refused.
Expected<std::int64_t> readCount(const nlohmann::json& v, const std::string& name, std::int64_t lo, std::int64_t hi) {
  const auto wrong = [&] { return fail(invalid(fmt::format("\"{}\" must be a whole number from {} to {}", name, lo, hi))); };
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    // A positive number arrives as unsigned, so it is compared with hi before the cast; a value
    // past the int64 range would otherwise turn negative.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return wrong();
    n = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    return wrong();
  }
  if (n < lo || n > hi) return wrong();
  return n;
}

// One non-string element fails the whole list; an empty array yields an empty list.
Expected<std::vector<std::string>> readTexts(const nlohmann::json& v, const std::string& name) {
  if (!v.is_array()) return fail(invalid(fmt::format("\"{}\" must be a list of texts", name)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(invalid(fmt::format("\"{}\" must be a list of texts", name)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string statusWord(HostPolicyStatus s) {
  switch (s) {
    case HostPolicyStatus::Loaded: return "loaded";
    case HostPolicyStatus::Refused: return "refused";
    case HostPolicyStatus::Defaults: break;
  }
  // Defaults breaks out of the switch to this shared return, which also answers for any value
  // outside the three enumerators.
  return "defaults";
}

std::string refusalText(const HostPolicyState& state) {
  return "refused: the host policy " + state.path + " cannot be used (" + state.error + ")";
}

}  // namespace

std::string hostPolicyPath() { return Getenv("ZARVO_POLICY_FILE", platform::defaultPolicyFile()); }

// nlohmann::json keeps object members sorted by key, so the error names the first failing member
// in key order.
Expected<HostPolicy> parseHostPolicy(std::string_view text) {
  nlohmann::json doc;
  try {
    // Comments let an owner keep the example's explanations in the real file.
    doc = nlohmann::json::parse(text, nullptr, true, true);
  } catch (const nlohmann::json::exception& e) {
    return fail(invalid(std::string("not valid JSON: ") + e.what()));
  }
  if (!doc.is_object()) return fail(invalid("the document must be a JSON object"));
  HostPolicy p;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& v = it.value();
    if (name == "remote_commands" || name == "playbooks") {
      auto b = readSwitch(v, name);
      if (!b) return fail(b.error());
      (name == "playbooks" ? p.Playbooks : p.RemoteCommands) = *b;
    } else if (name == "allowlist" || name == "blocklist") {
      auto list = readTexts(v, name);
      if (!list) return fail(list.error());
      (name == "allowlist" ? p.Allowlist : p.Blocklist) = std::move(*list);
    } else if (name == "max_timeout_seconds") {
      auto n = readCount(v, name, 1, kMaxTimeoutSecondsLimit);
      if (!n) return fail(n.error());
      p.MaxTimeoutSeconds = *n;
    } else if (name == "max_output_bytes") {
      auto n = readCount(v, name, 1, kMaxOutputBytesLimit);
      if (!n) return fail(n.error());
      p.MaxOutputBytes = *n;
    } else if (name == "max_concurrent_commands" || name == "max_concurrent_playbooks") {
      // The concurrency caps accept 0, while the time and output limits start at 1.
      auto n = readCount(v, name, 0, kMaxConcurrencyLimit);
      if (!n) return fail(n.error());
      (name == "max_concurrent_commands" ? p.MaxConcurrentCommands : p.MaxConcurrentPlaybooks) = *n;
    } else if (name == "playbook_actions") {
      auto list = readTexts(v, name);
      if (!list) return fail(list.error());
      // Each name must be in playbookActionNames, and the set drops duplicates. An empty list
      // gives an empty set, which differs from an absent member (unset, meaning all actions).
      const auto& known = playbookActionNames();
      std::set<std::string> actions;
      for (const auto& a : *list) {
        if (std::find(known.begin(), known.end(), a) == known.end()) {
          return fail(invalid(fmt::format("\"playbook_actions\" names an unknown action \"{}\"", a)));
        }
        actions.insert(a);
      }
      p.PlaybookActions = std::move(actions);
    } else if (name == "write_roots") {
      auto list = readTexts(v, name);
      if (!list) return fail(list.error());
      // Absoluteness follows std::filesystem's rules for the build's platform, so on Windows a
      // root needs a drive or share, not just a leading separator.
      for (const auto& root : *list) {
        if (!std::filesystem::path(std::u8string(root.begin(), root.end())).is_absolute()) {
          return fail(invalid(fmt::format("\"write_roots\" must hold absolute folders, not \"{}\"", root)));
        }
      }
      p.WriteRoots = std::move(*list);
    } else {
      // Unknown members are refused, not ignored, so a misspelt limit cannot leave the default in
      // force.
      return fail(invalid(fmt::format("unknown member \"{}\"", name)));
    }
  }
  return p;
}

// A missing file leaves the Defaults state with the path kept for reports. Any other read failure
// refuses the file.
HostPolicyState loadHostPolicy(const std::string& path) {
  HostPolicyState state;
  state.path = path;
  auto text = platform::readAdminOnlyFile(path, kMaxHostPolicyBytes);
  if (!text) {
    if (text.error().isNotFound()) return state;
    state.status = HostPolicyStatus::Refused;
    state.error = text.error().text();
    return state;
  }
  auto policy = parseHostPolicy(*text);
  if (!policy) {
    state.status = HostPolicyStatus::Refused;
    state.error = policy.error().text();
    return state;
  }
  state.status = HostPolicyStatus::Loaded;
  state.policy = std::move(*policy);
  return state;
}

// Only a Loaded file changes the command policy. Defaults and Refused both get
// defaultCommandPolicy, and a refusal is enforced by the gates, not here.
CommandPolicy commandPolicyFor(const HostPolicyState& state) {
  CommandPolicy c = defaultCommandPolicy();
  if (state.status != HostPolicyStatus::Loaded) return c;
  c.Allowlist = state.policy.Allowlist;
  c.Blocklist = state.policy.Blocklist;
  c.MaxTimeout = state.policy.MaxTimeoutSeconds;
  c.MaxOutput = state.policy.MaxOutputBytes;
  return c;
}

RemoteCommandGate remoteCommandGate(const HostPolicyState& state) {
  RemoteCommandGate g;
  g.maxConcurrent = state.policy.MaxConcurrentCommands;
  // Refused is tested first because a refused state still holds the defaults, whose RemoteCommands
  // is true. The cap is copied in every case.
  if (state.status == HostPolicyStatus::Refused) {
    g.refusal = refusalText(state);
  } else if (!state.policy.RemoteCommands) {
    g.refusal = "remote commands are turned off by the host policy " + state.path;
  }
  return g;
}

PlaybookGate playbookGate(const HostPolicyState& state) {
  PlaybookGate g;
  g.maxConcurrent = state.policy.MaxConcurrentPlaybooks;
  g.actions = state.policy.PlaybookActions;
  g.writeRoots = state.policy.WriteRoots;
  if (state.status == HostPolicyStatus::Refused) {
    g.refusal = refusalText(state);
  } else if (!state.policy.Playbooks) {
    g.refusal = "playbooks are turned off by the host policy " + state.path;
  }
  return g;
}

nlohmann::ordered_json hostPolicyJson(const HostPolicyState& state) {
  using J = nlohmann::ordered_json;
  const HostPolicy& p = state.policy;
  const bool refused = state.status == HostPolicyStatus::Refused;
  J j;
  j["path"] = state.path;
  j["status"] = statusWord(state.status);
  if (refused) j["error"] = state.error;
  // A refused file reports both switches as off, matching the gates, even though its policy fields
  // still hold true.
  j["remote_commands"] = !refused && p.RemoteCommands;
  j["playbooks"] = !refused && p.Playbooks;
  j["allowlist"] = J(p.Allowlist);
  j["blocklist"] = J(p.Blocklist);
  j["max_timeout_seconds"] = p.MaxTimeoutSeconds;
  j["max_output_bytes"] = p.MaxOutputBytes;
  j["max_concurrent_commands"] = p.MaxConcurrentCommands;
  j["max_concurrent_playbooks"] = p.MaxConcurrentPlaybooks;
  J actions = J::array();
  // Actions are listed in playbookActionNames order, and an unset PlaybookActions lists every
  // action, so the report shows what applies.
  for (const auto& a : playbookActionNames()) {
    if (!p.PlaybookActions || p.PlaybookActions->contains(a)) actions.push_back(a);
  }
  j["playbook_actions"] = std::move(actions);
  // null means no write-root limit, which is distinct from an empty list.
  j["write_roots"] = p.WriteRoots ? J(*p.WriteRoots) : J(nullptr);
  return j;
}

std::string hostPolicyLogLine(const HostPolicyState& state) {
  switch (state.status) {
    case HostPolicyStatus::Loaded:
      return fmt::format("INFO: host policy {} in force: remote commands {}, playbooks {}, {} allowlist and {} blocklist "
                         "patterns",
                         state.path, state.policy.RemoteCommands ? "on" : "off", state.policy.Playbooks ? "on" : "off",
                         state.policy.Allowlist.size(), state.policy.Blocklist.size());
    case HostPolicyStatus::Refused:
      return fmt::format("ERROR: host policy {} cannot be used ({}): every remote command and playbook is refused "
                         "until it is mended",
                         state.path, state.error);
    case HostPolicyStatus::Defaults:
      break;
  }
  return fmt::format("INFO: no host policy at {}: the built-in command policy applies", state.path);
}

}  // namespace zarvo::automation
