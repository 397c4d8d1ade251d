// Auto-update: on an "auto_update" command the agent downloads the new program, checks its
// SHA-256 digest, keeps a byte copy of the running program beside it (<program>.backup), swaps
// the new file in, reports "success" and restarts.
//
// Command ("data" of the message): "version", "download_url", "sha256" (64 lower-case hex
// digits), all required texts. The version must be a plain version text (letters, digits, ".",
// "-", "_", "+"; no "..") since it names the download file.
// Download: into a folder of the agent's own (fresh random name, owner-only) inside the
// temporary folder, created exclusively as "zarvo-brevanter-<version>", so no other local user
// can plant a link there or swap the file between the digest check and the move. The folder
// goes when the update ends.
// Status ("auto_update_status"): "agent_id", "timestamp" (UTC, to the second), "status"
// ("in_progress", "success", "failed"), "version", "message".
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "platform/http.h"
#include "platform/process.h"

namespace zarvo::control {

// Whether a version text may name the download file: at most 128 characters of letters,
// digits, ".", "-", "_" and "+", beginning with a letter or digit, and no "..".
bool isPlainVersion(std::string_view version);

// The file's SHA-256 digest in lower-case hex must equal expected exactly. Errors: the read
// error, "checksum mismatch: expected %s, got %s".
Expected<void> verifyChecksum(const std::string& path, const std::string& expected);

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
  platform::HttpClient* http = nullptr;  // the agent HTTP client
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
  // "download failed: %w", "checksum verification failed: %w", "failed to get current
  // executable path: %w", "backup failed: %w", "failed to set permissions: %w", "installation
  // failed: %w", or the restart's own error (the new program is installed by then).
  Expected<void> handleAutoUpdate(const nlohmann::json& data);
  // Logs its own failure ("Auto-Update: failed to send status: %v").
  void sendAutoUpdateStatus(const std::string& status, const std::string& version, const std::string& message);
  // GET url with the agent HTTP client; anything but 200 is "download failed with status %d".
  // The body goes into a new file at dest (which must not exist).
  Expected<void> downloadFile(const std::string& url, const std::string& dest);

 private:
  Expected<void> update(const nlohmann::json& data);

  AutoUpdateDeps d_;
  std::atomic<bool> running_{false};
};

}  // namespace zarvo::control
