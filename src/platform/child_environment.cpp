/*
 * Builds a child program's environment: the agent's entries are filtered through
 * isAgentSecretVariable, then each addition that is not a secret removes every entry of the same
 * name and is appended, so the last addition of a name wins.
 */
#include "platform/child_environment.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"

namespace zarvo::platform {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the case-insensitive name match covers ASCII only.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The name part of an entry; one that starts with "=" keeps it in its name.
std::string_view entryName(std::string_view entry) {
  // Searching from index 1 keeps a leading "=" in the name: "=C:=C:\x" names "=C:"; an entry with
  // no "=" is all name.
  const auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

bool isAgentSecretVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNamed = {
      "ZARVO_API_KEY", "API_KEY", "AGENT_TOKEN", "TRELLVOX_API_KEY", "ZARVO_ENROLLMENT_TOKEN", "ZARVO_CLIENT_KEY"};
  static constexpr std::array<std::string_view, 6> kWords = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSPHRASE",
                                                             "CREDENTIAL"};
  const std::string n = upper(name);
  if (std::find(kNamed.begin(), kNamed.end(), n) != kNamed.end()) return true;
  // The words count only in product names: "ZARVO_DB_PASSWORD" is a secret, "GITHUB_TOKEN" is not.
  if (!n.starts_with("ZARVO_") && !n.starts_with("TRELLVOX_")) return false;
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& agentEntries,
                                          const std::vector<std::pair<std::string, std::string>>& additions,
                                          bool ignoreCase) {
  auto sameName = [ignoreCase](std::string_view a, std::string_view b) { return ignoreCase ? equalFold(a, b) : a == b; };
  std::vector<std::string> env;
  env.reserve(agentEntries.size() + additions.size());
  for (const auto& e : agentEntries) {
    // Duplicates among the agent's own entries stay; only additions replace earlier entries.
    if (!isAgentSecretVariable(entryName(e))) env.push_back(e);
  }
  for (const auto& add : additions) {
    const std::string& name = add.first;
    if (isAgentSecretVariable(name)) continue;
    std::erase_if(env, [&](const std::string& e) { return sameName(entryName(e), name); });
    env.push_back(name + "=" + add.second);
  }
  return env;
}

}  // namespace zarvo::platform
