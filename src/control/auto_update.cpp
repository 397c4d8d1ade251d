/*
 * Carries out agent self-updates from control commands, together with the version, checksum,
 * signing and restart helpers they use. handleAutoUpdate lets one update in at a time through
 * running_. update then checks the fields, verifies the signature and version when signing is
 * required, and picks an HTTP client by download host. It streams the body into a private
 * temporary folder while hashing it, compares the digest, backs up and replaces the running
 * program, and restarts it. Every check that can refuse an update runs before anything is
 * downloaded.
 */
#include "control/auto_update.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/ascii.h"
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

// Returns empty for a non-object, a missing member or a non-string value, so "version": 5 counts
// as missing in update.
std::string textMember(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return {};
  const auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The comparison is exact and case-sensitive; the computed digest is lower-case hex, so an
// upper-case expected value never matches.
Expected<void> digestMatches(const std::string& got, const std::string& expected) {
  if (got != expected) {
    return fail(Error::dataLoss(fmt::sprintf("checksum mismatch: expected %s, got %s", expected, got)));
  }
  return {};
}

Error refused(const std::string& why) { return Error::permissionDenied("update refused: " + why); }

// Runs at scope exit.
template <typename F>
struct AtExit {
  F f;
  // Runs on every way out of the scope, including early error returns. This is how running_ is
  // cleared and the temporary folder removed.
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

// The first character must be a letter or digit, so ".x" or "-x" fail. No slash or backslash
// passes the character check, so a joined file name stays inside the download folder;
// "1.2.3+build_4" passes.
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

// Hashes in 64 KiB pieces until a read returns zero bytes, so memory use does not grow with file
// size. Any read or hash error is returned before the comparison.
Expected<void> verifyChecksum(const std::string& path, const std::string& expected) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return fail(reader.error());
  auto hasher = platform::Sha256Hasher::create();
  if (!hasher) return fail(hasher.error());
  std::string piece;
  for (;;) {
    piece.clear();
    auto n = reader->read(piece, 64 * 1024);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto u = hasher->update(piece); !u) return u;
  }
  auto digest = hasher->finish();
  if (!digest) return fail(digest.error());
  return digestMatches(hexLower(*digest), expected);
}

// Each field ends in a newline, so version "1.2" with digest "ab" signs a different text from
// version "1.2a" with digest "b".
std::string updateSignedText(std::string_view version, std::string_view sha256) {
  return "zarvo-update\n" + std::string(version) + "\n" + std::string(sha256) + "\n";
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    auto digit = [&v](std::size_t at) { return at < v.size() && std::isdigit(static_cast<unsigned char>(v[at])); };
    // Reads digit groups separated by single dots; a dot not followed by a digit ends the parse,
    // so "1.2." reads [1, 2] and "1..2" reads [1].
    while (digit(i)) {
      std::uint64_t n = 0;
      // Saturates instead of wrapping: a hostile 30-digit part still compares as huge.
      for (; digit(i); ++i) n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(v[i] - '0'), UINT64_MAX / 16);
      out.push_back(n);
      if (i >= v.size() || v[i] != '.' || !digit(i + 1)) break;
      ++i;
    }
    if (out.empty()) return std::nullopt;
    return out;
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  if (!x || !y) return std::nullopt;
  // For "2.0.1" against "2", index 2 compares 1 with a padded 0 and returns 1.
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const std::uint64_t p = i < x->size() ? (*x)[i] : 0;
    const std::uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// Any non-empty path makes signing required, even when the file cannot be read or parsed. In that
// case key stays empty and keyProblem holds the reason, which checkSigned turns into a refusal of
// every update.
UpdateSigning loadUpdateSigning(const std::string& keyPath) {
  UpdateSigning s;
  if (keyPath.empty()) return s;
  s.required = true;
  s.keyPath = keyPath;
  auto pem = platform::readFile(keyPath);
  if (!pem) {
    s.keyProblem = pem.error().text();
  } else if (auto key = platform::P256PublicKey::fromPem(*pem); !key) {
    s.keyProblem = key.error().text();
  } else {
    s.key = std::move(*key);
  }
  return s;
}

void logUpdateSigning(const UpdateSigning& s) {
  if (!s.required) {
    plainlog::write("WARNING: Auto-Update: ZARVO_UPDATE_PUBLIC_KEY is not set: updates are accepted unsigned, "
                    "checked by their SHA-256 digest only");
  } else if (s.key) {
    plainlog::logf("INFO: Auto-Update: updates must be signed by the key in %s", s.keyPath);
  } else {
    plainlog::logf("ERROR: Auto-Update: cannot use the update public key %s: %s; every update is refused",
                   s.keyPath, s.keyProblem);
  }
}

RestartDeps systemRestartDeps(platform::ProcessRunner& runner) {
  RestartDeps d;
  d.runner = &runner;
  // On Windows builds service managers are skipped, so restarts there go straight to the exec
  // path.
  d.serviceManagers = platform::buildOs() != "windows";
  d.fileExists = platform::fileExists;
  d.findProgram = platform::findOnPath;
  d.executablePath = platform::executablePath;
  d.exec = platform::execSelf;
  return d;
}

// Once a service manager is chosen, its failure is returned without trying the next way. The exec
// path returns only if executablePath or exec fails, since a successful exec replaces the process.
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
  // With no agent-id holder, the status is sent with an empty agent_id.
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

Expected<std::string> AutoUpdater::downloadFile(platform::HttpClient& client, const std::string& url,
                                                const std::string& dest) {
  auto file = platform::NewFile::create(dest);
  if (!file) return fail(file.error());
  auto hasher = platform::Sha256Hasher::create();
  if (!hasher) return fail(hasher.error());
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxBodyBytes = d_.maxDownloadBytes;
  // Bodies of non-200 responses are neither written nor hashed, so an error page never lands in
  // the file. The status is checked again after send to turn it into an error.
  req.bodySink = [&](int status, std::string_view piece) -> Expected<void> {
    if (status != 200) return {};  // an error page is not the program
    if (auto w = file->write(piece); !w) return w;
    return hasher->update(piece);
  };
  auto resp = client.send(Context::background(), req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(Error::unavailable(fmt::sprintf("download failed with status %d", resp->status)));
  }
  // The file is closed before the digest is taken, so a write error that shows up at close fails
  // the download.
  if (auto c = file->close(); !c) return fail(c.error());
  auto digest = hasher->finish();
  if (!digest) return fail(digest.error());
  return hexLower(*digest);
}

Expected<void> AutoUpdater::checkSigned(const nlohmann::json& data, const std::string& version,
                                        const std::string& sha) const {
  const UpdateSigning& s = d_.signing;
  // Refusals come in this order: unusable key, missing signature, Base64 that cannot be decoded or
  // a failed verification (both with one message), then the version check.
  if (!s.key) return fail(refused("the update public key " + s.keyPath + " cannot be used: " + s.keyProblem));
  const std::string signature = textMember(data, "signature");
  if (signature.empty()) return fail(refused("the command carries no signature, and updates must be signed"));
  auto der = platform::base64Decode(signature);
  if (!der || !s.key->verify(updateSignedText(version, sha), *der)) {
    return fail(refused("the signature does not match the update public key"));
  }
  const auto it = data.find("rollback");
  // Only a JSON true counts; the string "true" or any other value keeps the downgrade check on.
  const bool rollback = it != data.end() && it->is_boolean() && it->get<bool>();
  if (!rollback) {
    const auto order = compareVersions(version, d_.runningVersion);
    if (!order) {
      // Comparing the running version with itself gives nullopt only when it has no leading
      // number, such as "dev". Then no order can be checked, and any signed version is accepted.
      if (!compareVersions(d_.runningVersion, d_.runningVersion)) return {};  // the running one is no number
      return fail(refused("version " + version + " is not a dotted version number"));
    }
    // Equal versions pass; only a strictly older one needs rollback.
    if (*order < 0) {
      return fail(refused("version " + version + " is older than the running " + d_.runningVersion +
                          " (a downgrade needs \"rollback\": true)"));
    }
  }
  return {};
}

Expected<platform::HttpClient*> AutoUpdater::clientFor(const std::string& url) const {
  auto target = platform::parseHttpUrl(url);
  // The client's own error says what is wrong with the URL.
  if (!target) return d_.http;
  auto backend = platform::parseHttpUrl(platform::backendBase(d_.apiUrl));
  // When the host matches case-insensitively and the port matches, the agent client is kept
  // whatever the scheme, so plain http is allowed only there.
  if (backend && equalFold(target->host, backend->host) && target->port == backend->port) return d_.http;
  if (target->scheme != "https") {
    return fail(refused("the download URL is not on the backend's host and not https: " + url));
  }
  if (!d_.otherHostHttp) return fail(refused("downloads from other hosts than the backend's are not possible"));
  return d_.otherHostHttp;
}

Expected<void> AutoUpdater::handleAutoUpdate(const nlohmann::json& data) {
  bool expected = false;
  // The atomic swap from false to true lets exactly one caller in; a concurrent second call is
  // refused rather than made to wait.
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
  if (d_.signing.required) {
    if (auto r = checkSigned(data, version, sha); !r) return r;
  }
  auto client = clientFor(url);
  if (!client) return fail(client.error());
  plainlog::logf("Auto-Update: received update command to version %s", version);
  plainlog::logf("Auto-Update: download URL: %s", url);
  plainlog::write("Auto-Update: downloading new version...");

  auto dir = platform::makePrivateTempDir(d_.tempDirPrefix);
  if (!dir) return fail(dir.error().wrap("download failed"));
  // Removes the folder on every return below, including download, checksum and install failures.
  AtExit removeDir{[&dir] { platform::removeTree(*dir); }};
  const std::string download = platform::joinPath(*dir, "zarvo-brevanter-" + version);
  auto digest = downloadFile(**client, url, download);
  if (!digest) return fail(digest.error().wrap("download failed"));

  plainlog::write("Auto-Update: verifying checksum...");
  if (auto r = digestMatches(*digest, sha); !r) return fail(r.error().wrap("checksum verification failed"));
  plainlog::write("Auto-Update: checksum verified \u2713");

  auto program = d_.executablePath();
  if (!program) return fail(program.error().wrap("failed to get current executable path"));
  const std::string backup = *program + ".backup";
  plainlog::logf("Auto-Update: creating backup at %s", backup);
  if (auto r = platform::copyFileWithPermissions(*program, backup); !r) return fail(r.error().wrap("backup failed"));

  plainlog::write("Auto-Update: installing new version...");
  if (auto r = platform::setFileMode(download, 0755); !r) return fail(r.error().wrap("failed to set permissions"));
  // If installing fails, the backup is copied back. A failed restore is only logged, and the
  // install error is returned either way.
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
  // An unset restart hook counts as an unsupported failure. On any restart failure the new program
  // is already in place, so the error is logged and returned.
  if (auto r = d_.restart ? d_.restart() : Expected<void>(fail(Error::unsupported("no restart"))); !r) {
    plainlog::logf("Auto-Update: restart failed, manual restart required: %s", r.error().text());
    return r;
  }
  return {};
}

}  // namespace zarvo::control
