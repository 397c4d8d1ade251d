// API key rotation: the backend sends a new key over the control channel; the agent switches to
// it at once, persists it for later starts (the encrypted key file, and an environment file that
// a service manager can load), and closes the connection so the next handshake presents it.
//
// Environment file as written ("\n" line ends):
//   # ZARVO Brevanter Agent Configuration
//   # Last updated: <RFC 3339, local time with offset>
//   <empty line>
//   API_KEY=<key>
//   NAME=value        every other entry of the previous file, by name
// Of the previous file only its NAME=value entries survive (split at the first "="; a later
// entry of a name wins); comments, blank and malformed lines and the old API_KEY go. The file
// is written readable by its owner only, since it holds the key in clear text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "control/channel_ports.h"
#include "control/credentials.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/shared_value.h"

namespace zarvo::control {

// The environment file candidates, tried in order: /etc/zarvo-brevanter/agent.env,
// /usr/local/etc/zarvo-brevanter/agent.env, $HOME/.zarvo-brevanter/agent.env (relative to the
// working folder when HOME is unset). None on Windows, where no service manager reads such a
// file and a new folder under the drive root would be readable by every local user.
std::vector<std::string> defaultEnvFileCandidates();

// A key the agent takes: 8 to 4096 printable ASCII characters (0x21 to 0x7E), so no white
// space. A key goes into HTTP headers and into a NAME=value line of the environment file: a
// line break in it would add headers or lines of the sender's choosing, and one that cannot be
// sent would lock the agent out.
inline constexpr std::size_t kMinApiKeyLength = 8;
inline constexpr std::size_t kMaxApiKeyLength = 4096;
bool isWellFormedApiKey(std::string_view key);

// The new content of an environment file whose previous content is previous.
std::string rewriteEnvFile(const std::string& previous, const std::string& newKey, const std::string& updatedText);

struct KeyRotationDeps {
  SharedValue<std::string>* apiKey = nullptr;  // the current API key
  const AgentCredentials* credentials = nullptr;
  ControlChannel* channel = nullptr;
  Clock* clock = nullptr;
  std::string keyFile;  // agent.key beside the agent id file
  std::vector<std::string> envFileCandidates = defaultEnvFileCandidates();
};

// Thread-safety: any thread; the agent calls it on the channel's read loop only.
class KeyRotation {
 public:
  explicit KeyRotation(KeyRotationDeps deps) : d_(std::move(deps)) {}

  // handleAPIKeyRotation. Errors, with nothing changed (the old key stays in memory, in the key
  // file and in the environment file): "new API key is empty", and for a key that is not well
  // formed "new API key refused: it must be 8 to 4096 printable ASCII characters without white
  // space". Otherwise the key is live at once and the connection closed; failing to persist it
  // is logged, never an error.
  Expected<void> handleAPIKeyRotation(const std::string& newKey);

 private:
  KeyRotationDeps d_;
};

}  // namespace zarvo::control
