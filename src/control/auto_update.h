// Auto-update: on an "auto_update" command the agent downloads the new program, checks its
// SHA-256 digest, keeps a byte copy of the running program beside it (<program>.backup), swaps
// the new file in, reports "success" and restarts.
//
// Command ("data" of the message): "version", "download_url", "sha256" (64 lower-case hex
// digits), all required texts. The version must be a plain version text (letters, digits, ".",
// "-", "_", "+"; no "..") since it names the download file.
// Signed updates (ZARVO_UPDATE_PUBLIC_KEY, a PEM file with an ECDSA P-256 public key): the
// command must also carry "signature", the Base64 of the DER ECDSA signature with SHA-256 over
// the text "zarvo-update\n<version>\n<sha256>\n" (what `openssl dgst -sha256 -sign` gives), and
// a version older than the running one is refused unless the command says "rollback": true.
// Both are checked before anything is fetched. Without the setting the digest alone decides.
// Download: only a URL on the backend's own host (and port) may be plain http, and only that
// host is offered the client certificate; other hosts are asked over https with the platform's
// roots and the CA file, without it. The body goes into a folder of the agent's own (fresh
// random name, owner-only) inside the temporary folder, created exclusively as
// "zarvo-brevanter-<version>", piece by piece as it arrives, its SHA-256 computed on the way,
// and no more than a limit (ZARVO_UPDATE_MAX_BYTES, 256 MiB by default); no other local user
// can plant a link there or swap the file between the digest check and the move. The folder
// goes when the update ends.
// Status ("auto_update_status"): "agent_id", "timestamp" (UTC, to the second), "status"
// ("in_progress", "success", "failed"), "version", "message".
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/process.h"

namespace zarvo::control {

// Whether a version text may name the download file: at most 128 characters of letters,
// digits, ".", "-", "_" and "+", beginning with a letter or digit, and no "..".
bool isPlainVersion(std::string_view version);

// The file's SHA-256 digest in lower-case hex must equal expected exactly. Errors: the read
// error, "checksum mismatch: expected %s, got %s". Reads the file in pieces.
Expected<void> verifyChecksum(const std::string& path, const std::string& expected);

// The text an update's signature is made over: "zarvo-update\n" version "\n" sha256 "\n".
std::string updateSignedText(std::string_view version, std::string_view sha256);

// Compares dotted version numbers ("v1.10.2" > "1.9"): a leading "v" or "V" is skipped, the
// numbers are read up to the first character that continues none ("1.2.3-rc1" reads 1.2.3), and
// missing parts count as 0. Negative, zero or positive like a <=> b; nullopt when either holds no
// number at its start.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

inline constexpr std::uint64_t kDefaultMaxUpdateBytes = 256ull * 1024 * 1024;

// Whether and how updates must be signed.
struct UpdateSigning {
  bool required = false;                       // ZARVO_UPDATE_PUBLIC_KEY is set
  std::optional<platform::P256PublicKey> key;  // when its file holds a usable key
  std::string keyPath;
  std::string keyProblem;  // why not, when required and there is no key: every update is refused
};

// Reads the key file named by the setting (empty: updates unsigned). Quiet: the agent's start
// says what came of it with logUpdateSigning.
UpdateSigning loadUpdateSigning(const std::string& keyPath);
// One line: the warning that updates are unsigned, the key in use, or why it cannot be used.
void logUpdateSigning(const UpdateSigning& signing);

// The ways to restart, first applicable wins; each service manager command runs 30 s at most.
struct RestartDeps {
  platform::ProcessRunner* runner = nullptr;
  // launchd and systemd are asked only where they can exist: never on Windows, where the paths
  // would resolve under a drive root that any local user can write.
  bool serviceManagers = true;
  std::string launchdPlist = "/Library/LaunchDaemons/com.zarvo.brevanter.plist";
  std::function<bool(const std::string&)> fileExists;
  std::function<std::optional<std::string>(std::string_view)> findProgram;
  std::function<Expected<std::string>()> executablePath;
  // Replaces the process; returns only on failure.
  std::function<Error(const std::string&)> exec;
};

// The platform's own pieces for all of the above.
RestartDeps systemRestartDeps(platform::ProcessRunner& runner);

// restartAgent: launchctl kickstart, else systemctl restart, else the exec-style restart.
// Returns only when the restart did not happen (or a service manager was asked and failed).
Expected<void> restartAgent(const RestartDeps& deps);

struct AutoUpdateDeps {
  platform::HttpClient* http = nullptr;  // the agent HTTP client, for the backend's own host
  // For every other host: https only, no client certificate. Null: such downloads are refused.
  platform::HttpClient* otherHostHttp = nullptr;
  std::string apiUrl;  // the backend base URL, whose host and port are the backend's
  UpdateSigning signing;
  std::string runningVersion;  // what the heartbeat reports
  std::uint64_t maxDownloadBytes = kDefaultMaxUpdateBytes;
  Clock* clock = nullptr;
  ControlChannel* channel = nullptr;
  SharedValue<std::string>* agentId = nullptr;  // the current agent identifier
  std::function<Expected<std::string>()> executablePath;
  std::function<Expected<void>()> restart;
  std::string tempDirPrefix = "zarvo-update-";
};

// Thread-safety: any thread; one update at a time (a second one is refused while one runs).
class AutoUpdater {
 public:
  explicit AutoUpdater(AutoUpdateDeps deps) : d_(std::move(deps)) {}

  // handleAutoUpdate. Errors: "update already in progress", "missing required update fields",
  // "update refused: %s" (signature, version or download URL, before anything is fetched),
  // "download failed: %w", "checksum verification failed: %w", "failed to get current
  // executable path: %w", "backup failed: %w", "failed to set permissions: %w", "installation
  // failed: %w", or the restart's own error (the new program is installed by then).
  Expected<void> handleAutoUpdate(const nlohmann::json& data);
  const UpdateSigning& signing() const { return d_.signing; }
  // Logs its own failure ("Auto-Update: failed to send status: %v").
  void sendAutoUpdateStatus(const std::string& status, const std::string& version, const std::string& message);
  // GET url with client; anything but 200 is "download failed with status %d", a body above
  // maxDownloadBytes "response body larger than %d bytes". The body goes into a new file at
  // dest (which must not exist) as it arrives; returns its SHA-256 digest in lower-case hex.
  Expected<std::string> downloadFile(platform::HttpClient& client, const std::string& url, const std::string& dest);

 private:
  Expected<void> update(const nlohmann::json& data);
  // The signature and version checks of a signed update; an "update refused: ..." error.
  Expected<void> checkSigned(const nlohmann::json& data, const std::string& version, const std::string& sha) const;
  // The client for url, or an "update refused: ..." error for a plain-http URL on another host.
  Expected<platform::HttpClient*> clientFor(const std::string& url) const;

  AutoUpdateDeps d_;
  std::atomic<bool> running_{false};
};

}  // namespace zarvo::control
