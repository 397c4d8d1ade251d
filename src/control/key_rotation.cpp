/*
 * Validates a key sent by the backend, makes it live, persists it and forces a reconnect.
 * handleAPIKeyRotation checks the key and sets the shared key. It then writes the first
 * environment file candidate that succeeds, rebuilt by rewriteEnvFile from that file's previous
 * content. Next it stores the encrypted form in the key file and finally closes the channel
 * connection. Failures to persist are only logged.
 */
#include "control/key_rotation.h"

#include <fmt/format.h>

#include <map>
#include <string_view>

#include "core/log.h"
#include "core/time_text.h"
#include "platform/build_info.h"
#include "platform/env.h"
#include "platform/files.h"

namespace zarvo::control {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::vector<std::string> defaultEnvFileCandidates() {
  // When the build's OS is Windows there are no candidates, so a rotation persists only to the key
  // file.
  if (platform::buildOs() == "windows") return {};
  const std::string home = platform::lookupEnv("HOME").value_or("");
  const std::string inHome = home.empty() ? std::string(".zarvo-brevanter/agent.env")
                                          : platform::joinPath(home, ".zarvo-brevanter/agent.env");
  return {"/etc/zarvo-brevanter/agent.env", "/usr/local/etc/zarvo-brevanter/agent.env", inHome};
}

bool isWellFormedApiKey(std::string_view key) {
  if (key.size() < kMinApiKeyLength || key.size() > kMaxApiKeyLength) return false;
  for (const char c : key) {
    // Bytes are compared as char: a byte above 0x7F is negative where char is signed and above
    // 0x7E otherwise, so it is refused either way.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string rewriteEnvFile(const std::string& previous, const std::string& newKey, const std::string& updatedText) {
  std::map<std::string, std::string> entries;
  std::string_view rest(previous);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the whole line is trimmed, not the name or value: "PORT = 80" is kept under the name
    // "PORT " with the value " 80".
    entries[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // After this removal API_KEY appears once, at the top with the new value; the other entries
  // follow in name order from the std::map.
  entries.erase("API_KEY");
  std::string out = "# ZARVO Brevanter Agent Configuration\n# Last updated: " + updatedText + "\n\nAPI_KEY=" + newKey + "\n";
  for (const auto& [name, value] : entries) out += name + "=" + value + "\n";
  return out;
}

Expected<void> KeyRotation::handleAPIKeyRotation(const std::string& newKey) {
  if (newKey.empty()) return fail(Error::invalidArgument("new API key is empty"));
  if (!isWellFormedApiKey(newKey)) {
    return fail(Error::invalidArgument(fmt::format(
        "new API key refused: it must be {} to {} printable ASCII characters without white space", kMinApiKeyLength,
        kMaxApiKeyLength)));
  }
  plainlog::logf("API Key Rotation: updating to new key (len=%d)", static_cast<int>(newKey.size()));
  // The key goes live before any file is written, so the session uses it even if every write
  // fails.
  d_.apiKey->set(newKey);

  bool envWritten = false;
  for (const auto& path : d_.envFileCandidates) {
    // A candidate whose folder cannot be made is skipped, and the first successful write ends the
    // search, so at most one environment file changes.
    if (!platform::makeDirs(platform::dirName(path))) continue;
    // A missing or unreadable file counts as empty, which gives a file holding only the header and
    // the key.
    const std::string previous = platform::readFile(path).value_or(std::string());
    const std::string content = rewriteEnvFile(previous, newKey, formatRfc3339Local(d_.clock->wallNow()));
    if (auto w = platform::writeSecretFile(path, content); !w) {
      plainlog::logf("API Key Rotation: failed to save to %s: %s", path, w.error().text());
      continue;
    }
    plainlog::logf("API Key Rotation: saved new key to %s", path);
    envWritten = true;
    break;
  }

  bool keyFileWritten = false;
  // A failure to encrypt or write the key file is silent here; the warning below covers only the
  // case where neither store succeeded.
  if (auto stored = d_.credentials->EncryptAPIKey(newKey)) {
    if (platform::writeSecretFile(d_.keyFile, *stored)) {
      plainlog::logf("API Key Rotation: encrypted key saved to %s", d_.keyFile);
      keyFileWritten = true;
    }
  }
  if (!envWritten && !keyFileWritten) {
    plainlog::write("API Key Rotation: WARNING - could not persist key to disk, will use for this session only");
  }

  plainlog::write("API Key Rotation: closing WebSocket to reconnect with new key");
  d_.channel->closeCurrentConnection();
  plainlog::write("API Key Rotation: completed successfully");
  return {};
}

}  // namespace zarvo::control
