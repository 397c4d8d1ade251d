/*
 * Looks up the agent's API key in a fixed order and seals or opens the encrypted key file. Both
 * lookups read the key file through keyFromFile, which accepts a plaintext key as it is and
 * otherwise decrypts it. The decryption key is a SHA-256 of the machine identity, the agent id
 * file named by the environment or the fallback, and a fixed label. Nothing is cached, so each
 * call reads the files and the environment again.
 */
#include "control/credentials.h"

#include "core/env.h"
#include "core/log.h"
#include "core/product.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace zarvo {

namespace {

// Only ASCII whitespace is trimmed; other Unicode spaces stay in the text.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Characters, not bytes, of a UTF-8 text.
int characterCount(std::string_view s) {
  int n = 0;
  for (const char c : s) {
    // UTF-8 continuation bytes have the top bits 10, so only lead bytes and ASCII bytes are
    // counted: a two-byte character counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string keyFilePath(const std::string& agentIdFile) {
  const std::string dir = platform::dirName(agentIdFile);
  // A bare file name has dirName ".", so the key file is plain "agent.key", resolved against the
  // current folder.
  return dir == "." ? std::string("agent.key") : platform::joinPath(dir, "agent.key");
}

bool isPlaintextKey(std::string_view key) {
  for (const char* prefix : product::kApiKeyPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

AgentCredentials::AgentCredentials(KeySources sources) : sources_(std::move(sources)) {}

std::string AgentCredentials::keyFromFile(const std::string& path, bool& plaintext, bool quiet) const {
  plaintext = false;
  auto data = platform::readOwnFile(path);
  if (!data) return {};
  if (data->untrusted) {
    // Another user could have written it: the lookup goes on as for a missing file, saying why.
    if (!quiet) plainlog::logf("ERROR: Agent key file not used: %s", data->untrusted->text());
    return {};
  }
  const std::string_view text = trimSpace(data->text);
  if (text.empty()) return {};
  if (isPlaintextKey(text)) {
    plaintext = true;
    return std::string(text);
  }
  // The decryption key comes from the id file named by the environment or the fallback, whatever
  // path this was given. A text that neither has a key prefix nor decrypts yields empty, and the
  // caller moves on without a log line.
  auto key = DecryptAPIKey(text);
  if (!key) return {};
  return *key;
}

std::string AgentCredentials::loadAgentToken(const std::string& agentIdFile) const {
  const std::string keyFile = keyFilePath(agentIdFile);
  bool plaintext = false;
  const std::string fromFile = keyFromFile(keyFile, plaintext, false);
  if (!fromFile.empty()) {
    if (plaintext) {
      // Only the length in characters is logged, never the key.
      plainlog::logf("INFO: Agent token loaded from %s (plaintext format, %d characters)", keyFile,
                     characterCount(fromFile));
    } else {
      plainlog::logf("Agent token loaded and decrypted from %s", keyFile);
    }
    return fromFile;
  }
  if (std::string v = Getenv("ZARVO_API_KEY", ""); !v.empty()) {
    plainlog::write("Agent API key loaded from ZARVO_API_KEY environment variable");
    return v;
  }
  // The deprecated names are tried in this order; the first non-empty one wins and is named in the
  // warning.
  for (const char* name : {"AGENT_TOKEN", "API_KEY", "TRELLVOX_API_KEY"}) {
    if (std::string v = Getenv(name, ""); !v.empty()) {
      plainlog::logf("WARNING: Agent API key loaded from DEPRECATED variable %s - please migrate to ZARVO_API_KEY",
                     name);
      return v;
    }
  }
  plainlog::logf("WARNING: No agent API key found in %s or ZARVO_API_KEY environment variable", keyFile);
  plainlog::logf("HINT: Set ZARVO_API_KEY=%s... in agent.env for first-time enrollment",
                 product::kEnrollmentTokenPrefix);
  return {};
}

std::string AgentCredentials::getAgentToken() const {
  const std::string agentIdFile = Getenv("ZARVO_AGENT_ID_FILE", sources_.fallbackAgentIdFile);
  // The quiet read gives no error line for an untrusted file; the lookup falls through to the
  // environment.
  if (!agentIdFile.empty()) {  // no fallback path: no key file (never one in the current folder)
    bool plaintext = false;
    std::string fromFile = keyFromFile(keyFilePath(agentIdFile), plaintext, true);
    if (!fromFile.empty()) return fromFile;
  }
  return Getenv("ZARVO_API_KEY", "");
}

std::string AgentCredentials::GetMachineID() const {
  for (const auto& path : sources_.machineIdFiles) {
    auto data = platform::readFile(path);
    // The first readable file wins, even when it trims to empty; the host name is used only when
    // none can be read.
    if (data) return std::string(trimSpace(*data));
  }
  return sources_.hostname ? sources_.hostname() : std::string();
}

Expected<std::string> AgentCredentials::GetEncryptionKey() const {
  std::string material = GetMachineID();
  const std::string idFile = Getenv("ZARVO_AGENT_ID_FILE", sources_.fallbackAgentIdFile);
  if (!idFile.empty()) {
    // An identity another user could have written is left out, as if the file were missing.
    if (auto id = platform::readOwnFile(idFile); id && !id->untrusted) material += id->text;
  }
  material += product::kKeyDerivationLabel;
  return platform::sha256(material);
}

Expected<std::string> AgentCredentials::EncryptAPIKey(std::string_view key) const {
  auto k = GetEncryptionKey();
  if (!k) return fail(k.error());
  // A fresh random nonce for each seal, stored in front of the ciphertext, so opening needs
  // nothing else.
  auto nonce = platform::secureRandomBytes(platform::kGcmNonceBytes);
  if (!nonce) return fail(nonce.error());
  auto sealed = platform::aes256GcmSeal(*k, *nonce, key);
  if (!sealed) return fail(sealed.error());
  return platform::base64Encode(*nonce + *sealed);
}

Expected<std::string> AgentCredentials::DecryptAPIKey(std::string_view stored) const {
  auto k = GetEncryptionKey();
  if (!k) return fail(k.error());
  auto raw = platform::base64Decode(stored);
  if (!raw) return fail(raw.error());
  // Example: a 40-byte key seals to 12 nonce bytes + 40 + 16 tag bytes = 68 bytes; fewer than 12
  // cannot even hold the nonce.
  if (raw->size() < platform::kGcmNonceBytes) return fail(Error::invalidArgument("ciphertext too short"));
  const std::string_view all(*raw);
  return platform::aes256GcmOpen(*k, all.substr(0, platform::kGcmNonceBytes), all.substr(platform::kGcmNonceBytes));
}

}  // namespace zarvo
