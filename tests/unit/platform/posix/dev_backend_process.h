// The development backend (tools/dev-backend) as a child process of a test: a real HTTPS peer
// with its own private CA, made at start with the openssl command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "test_paths.h"

extern char** environ;

namespace zarvo::testing {

// Thread-safety: one test thread.
class DevBackendProcess {
 public:
  // Starts /usr/bin/python3 -m devbackend with its state in stateDir; call waitReady() next.
  // Starting several before waiting for any lets their key generation overlap.
  DevBackendProcess(const std::string& stateDir, std::vector<std::string> extraArgs = {}) : stateDir_(stateDir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "devbackend", "--state-dir", stateDir, "--quiet"};
    for (auto& a : extraArgs) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    const std::string log = stateDir + ".log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, ZARVO_DEV_BACKEND_DIR);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }

  ~DevBackendProcess() {
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::poll(nullptr, 0, 10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  DevBackendProcess(const DevBackendProcess&) = delete;
  DevBackendProcess& operator=(const DevBackendProcess&) = delete;

  // Reads the start line, waiting at most limit; false (with the reason) when none came.
  bool waitReady(std::string& why, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0 || out_ < 0) {
      why = "could not start the development backend";
      return false;
    }
    std::string line;
    int waitedMs = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, 100);
      if (n < 0) break;
      if (n == 0) {
        waitedMs += 100;
        if (waitedMs >= limit.count()) break;
        continue;
      }
      char buf[4096];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) break;
      line.append(buf, static_cast<std::size_t>(got));
    }
    info_ = nlohmann::json::parse(line, nullptr, false);
    if (!info_.is_object() || info_.value("status", "") != "ready") {
      why = "no start line from the development backend (see " + stateDir_ + ".log): " + line;
      return false;
    }
    return true;
  }

  const nlohmann::json& info() const { return info_; }
  std::string text(const char* key) const { return info_.value(key, std::string()); }
  std::string apiUrl() const { return text("api_url"); }
  std::string adminUrl() const { return text("admin_url"); }
  // What every change on the admin side carries in X-Admin-Token.
  std::string adminToken() const { return text("admin_token"); }
  std::string caFile() const { return text("ca_file"); }
  std::string clientCert() const { return text("client_cert_file"); }
  std::string clientKey() const { return text("client_key_file"); }
  std::string serverCert() const { return stateDir_ + "/server.pem"; }
  std::string serverKey() const { return stateDir_ + "/server-key.pem"; }

 private:
  std::string stateDir_;
  pid_t pid_ = -1;
  int out_ = -1;
  nlohmann::json info_;
};

}  // namespace zarvo::testing
