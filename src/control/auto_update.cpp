#include "control/auto_update.h"

#include <cctype>

#include "core/hex.h"
#include "core/log.h"
#include "core/time_text.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/self_update.h"
#include "telemetry/exec_util.h"

namespace zarvo::control {

namespace {

std::string textMember(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return {};
  const auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs at scope exit.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

Expected<void> runServiceManager(platform::ProcessRunner& runner, const std::string& program,
                                 const std::vector<std::string>& args) {
  const auto out = telemetry::RunTimeout(runner, std::chrono::seconds(30), program, args);
  if (out.error) return fail(*out.error);
  return {};
}

}  // namespace

bool isPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 128 || v.find("..") != std::string_view::npos) return false;
  if (!std::isalnum(static_cast<unsigned char>(v.front()))) return false;
  for (unsigned char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Expected<void> verifyChecksum(const std::string& path, const std::string& expected) {
  auto data = platform::readFile(path);
  if (!data) return fail(data.error());
  auto digest = platform::sha256(*data);
  if (!digest) return fail(digest.error());
  const std::string got = hexLower(*digest);
  if (got != expected) {
    return fail(Error::dataLoss(fmt::sprintf("checksum mismatch: expected %s, got %s", expected, got)));
  }
  return {};
}

RestartDeps systemRestartDeps(platform::ProcessRunner& runner) {
  RestartDeps d;
  d.runner = &runner;
  d.serviceManagers = platform::buildOs() != "windows";
  d.fileExists = platform::fileExists;
  d.findProgram = platform::findOnPath;
  d.executablePath = platform::executablePath;
  d.exec = platform::execSelf;
  return d;
}

Expected<void> restartAgent(const RestartDeps& d) {
  if (d.serviceManagers && d.fileExists && d.fileExists(d.launchdPlist)) {
    plainlog::write("Auto-Update: restarting via launchctl...");
    return runServiceManager(*d.runner, "launchctl", {"kickstart", "-k", "system/com.zarvo.brevanter"});
  }
  if (d.serviceManagers && d.findProgram) {
    if (auto systemctl = d.findProgram("systemctl")) {
      plainlog::write("Auto-Update: restarting via systemctl...");
      return runServiceManager(*d.runner, *systemctl, {"restart", "zarvo-brevanter"});
    }
  }
  plainlog::write("Auto-Update: attempting exec restart...");
  auto program = d.executablePath();
  if (!program) return fail(program.error());
  return fail(d.exec(*program));
}

void AutoUpdater::sendAutoUpdateStatus(const std::string& status, const std::string& version,
                                       const std::string& message) {
  const nlohmann::json msg{
      {"type", "auto_update_status"},
      {"agent_id", d_.agentId ? d_.agentId->get() : std::string()},
      {"timestamp", formatRfc3339(d_.clock->wallNow())},
      {"status", status},
      {"version", version},
      {"message", message},
  };
  if (auto r = d_.channel->sendWebSocketMessage(msg); !r) {
    plainlog::logf("Auto-Update: failed to send status: %s", r.error().text());
  }
}

Expected<void> AutoUpdater::downloadFile(const std::string& url, const std::string& dest) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto resp = d_.http->send(Context::background(), req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(Error::unavailable(fmt::sprintf("download failed with status %d", resp->status)));
  }
  return platform::createFileExclusive(dest, resp->body);
}

Expected<void> AutoUpdater::handleAutoUpdate(const nlohmann::json& data) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    return fail(Error::alreadyExists("update already in progress"));
  }
  AtExit done{[this] { running_.store(false); }};
  return update(data);
}

Expected<void> AutoUpdater::update(const nlohmann::json& data) {
  const std::string version = textMember(data, "version");
  const std::string url = textMember(data, "download_url");
  const std::string sha = textMember(data, "sha256");
  if (version.empty() || url.empty() || sha.empty() || !isPlainVersion(version)) {
    return fail(Error::invalidArgument("missing required update fields"));
  }
  plainlog::logf("Auto-Update: received update command to version %s", version);
  plainlog::logf("Auto-Update: download URL: %s", url);
  plainlog::write("Auto-Update: downloading new version...");

  auto dir = platform::makePrivateTempDir(d_.tempDirPrefix);
  if (!dir) return fail(dir.error().wrap("download failed"));
  AtExit removeDir{[&dir] { platform::removeTree(*dir); }};
  const std::string download = platform::joinPath(*dir, "zarvo-brevanter-" + version);
  if (auto r = downloadFile(url, download); !r) return fail(r.error().wrap("download failed"));

  plainlog::write("Auto-Update: verifying checksum...");
  if (auto r = verifyChecksum(download, sha); !r) return fail(r.error().wrap("checksum verification failed"));
  plainlog::write("Auto-Update: checksum verified \u2713");

  auto program = d_.executablePath();
  if (!program) return fail(program.error().wrap("failed to get current executable path"));
  const std::string backup = *program + ".backup";
  plainlog::logf("Auto-Update: creating backup at %s", backup);
  if (auto r = platform::copyFileWithPermissions(*program, backup); !r) return fail(r.error().wrap("backup failed"));

  plainlog::write("Auto-Update: installing new version...");
  if (auto r = platform::setFileMode(download, 0755); !r) return fail(r.error().wrap("failed to set permissions"));
  if (auto r = platform::installProgramFile(download, *program); !r) {
    plainlog::write("Auto-Update: installation failed, restoring backup...");
    if (auto back = platform::restoreProgramFile(backup, *program); !back) {
      plainlog::logf("Auto-Update: failed to restore backup: %s", back.error().text());
    }
    return fail(r.error().wrap("installation failed"));
  }
  // The folder is empty now; an exec-style restart would leave it behind.
  platform::removeTree(*dir);

  plainlog::write("Auto-Update: restarting agent to apply update...");
  sendAutoUpdateStatus("success", version, "Agent will restart now");
  // So that the status message can leave before the process goes.
  (void)d_.clock->sleepFor(Context::background(), std::chrono::seconds(2));
  if (auto r = d_.restart ? d_.restart() : Expected<void>(fail(Error::unsupported("no restart"))); !r) {
    plainlog::logf("Auto-Update: restart failed, manual restart required: %s", r.error().text());
    return r;
  }
  return {};
}

}  // namespace zarvo::control
