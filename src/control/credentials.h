// Agent credentials: where the API key is stored, the order in which it is looked up, and its
// encryption at rest.
//
// The agent id file holds the identifier the backend assigned (plain text, trimmed by every
// reader). The key file "agent.key" sits in the same folder and holds one text in one of two
// forms: the plaintext form, a key beginning with one of the key prefixes of core/product.h
// (compared byte for byte), placed there by other means and never written by the agent; or the
// encrypted form, the standard Base64 of a 12-byte nonce followed by the AES-256-GCM ciphertext
// and its 16-byte tag. The encryption key is derived afresh for each use from the machine
// identity, the raw bytes of the agent id file and a fixed label, so an encrypted key file is
// bound to its host and its enrollment; it is never stored or logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/build_info.h"

namespace zarvo {

// The key file's path for an agent id file path: its folder joined with "agent.key".
std::string keyFilePath(const std::string& agentIdFile);

// Whether a key text is in plaintext form (begins with one of the key prefixes).
bool isPlaintextKey(std::string_view key);

// Where the at-rest key comes from. The defaults are the host's; tests replace them.
struct KeySources {
  // Read in order; the first readable one gives the machine identity (trimmed, even if empty).
  // None on Windows (see platform::posixHostPaths), where the host name is the identity.
  std::vector<std::string> machineIdFiles = platform::posixHostPaths().machineIdFiles;
  // The host name the operating system reports, empty when it cannot be had.
  std::function<std::string()> hostname;
  // The agent id file of the derivation and of the quiet lookup when ZARVO_AGENT_ID_FILE is
  // unset or empty. Empty on Windows, where the POSIX path would resolve against the current
  // drive's root: nothing is read, as when the file does not exist (the key then depends on the
  // host name and label only, and the quiet lookup goes to ZARVO_API_KEY).
  std::string fallbackAgentIdFile = platform::posixHostPaths().fallbackAgentIdFile;
};

// The key lookups and the key file encryption. Keeps no state between calls: every lookup reads
// the files and the environment again, and the key is derived anew each time.
// Thread-safety: any thread.
class AgentCredentials {
 public:
  explicit AgentCredentials(KeySources sources = {});

  // The main lookup, with its log lines (never a character of the key): the key file beside
  // agentIdFile (plaintext form as it is, encrypted form decrypted), then ZARVO_API_KEY, then the
  // deprecated AGENT_TOKEN, API_KEY, TRELLVOX_API_KEY. Empty when nothing was found, after a
  // warning and a hint. A key file that is missing, blank or cannot be decrypted is passed over
  // without a line of its own; one another user could have written (as root: not root's own,
  // writable by others, a link) is passed over with an error line that says why.
  std::string loadAgentToken(const std::string& agentIdFile) const;
  // The quiet lookup of the collector side: the key file beside ZARVO_AGENT_ID_FILE (or the
  // fallback agent id file), then ZARVO_API_KEY; never the deprecated names.
  std::string getAgentToken() const;

  std::string GetMachineID() const;
  // SHA-256 of machine identity, agent id file bytes (untrimmed) and the derivation label.
  Expected<std::string> GetEncryptionKey() const;
  // The encrypted form of key: a fresh nonce each time, so equal keys give different texts.
  Expected<std::string> EncryptAPIKey(std::string_view key) const;
  // The key inside an encrypted form. Errors: the Base64 decoding error, "ciphertext too short"
  // (fewer than 12 bytes), "cipher: message authentication failed".
  Expected<std::string> DecryptAPIKey(std::string_view stored) const;

 private:
  // The key file's key, when it holds one in either form and is trusted (see
  // platform::readOwnFile); an untrusted one is named in an error line unless quiet.
  std::string keyFromFile(const std::string& path, bool& plaintext, bool quiet) const;

  KeySources sources_;
};

}  // namespace zarvo
