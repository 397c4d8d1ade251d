// Recording fakes of what the control channel's dispatcher hands work to.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/channel_ports.h"

namespace zarvo::testing {

// Thread-safety: any thread.
class FakeChannelActions final : public control::ChannelActions {
 public:
  // The payload is recorded before updateError is checked, so a scripted failure still appears in
  // updates.
  Expected<void> handleAutoUpdate(const nlohmann::json& data) override {
    std::lock_guard lock(mu_);
    updates.push_back(data);
    if (updateError) return fail(*updateError);
    return {};
  }
  // Joins the three strings with '|': ("done", "v", "msg") becomes "done|v|msg", and empty parts
  // leave adjacent bars.
  void sendAutoUpdateStatus(const std::string& status, const std::string& version, const std::string& message) override {
    std::lock_guard lock(mu_);
    statuses.push_back(status + "|" + version + "|" + message);
  }
  // Same record-then-fail order as handleAutoUpdate, driven by rotationError.
  Expected<void> handleAPIKeyRotation(const std::string& newKey) override {
    std::lock_guard lock(mu_);
    rotations.push_back(newKey);
    if (rotationError) return fail(*rotationError);
    return {};
  }
  // A copy taken under mu_, so tests can read it while other threads still report statuses.
  std::vector<std::string> statusList() {
    std::lock_guard lock(mu_);
    return statuses;
  }

  std::optional<Error> updateError;
  std::optional<Error> rotationError;
  std::vector<nlohmann::json> updates;
  std::vector<std::string> statuses;
  std::vector<std::string> rotations;

 private:
  std::mutex mu_;
};

// Thread-safety: any thread.
class FakeRemoteWork final : public control::RemoteWork {
 public:
  std::optional<std::string> runRemoteCommand(const nlohmann::json& data) override {
    std::lock_guard lock(mu_);
    commands.push_back(data);
    // std::nullopt unless the test sets commandResult before the call.
    return commandResult;
  }
  std::optional<std::string> runPlaybook(const nlohmann::json& playbook,
                                         const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    playbooks.push_back(playbook);
    variables.push_back(vars);
    return playbookResult;
  }
  // Every id is recorded and every cancel reports success, even for an id never started.
  bool cancelPlaybook(const std::string& executionId) override {
    std::lock_guard lock(mu_);
    cancels.push_back(executionId);
    return true;
  }

  std::optional<std::string> commandResult;
  std::optional<std::string> playbookResult;
  std::vector<nlohmann::json> commands;
  std::vector<nlohmann::json> playbooks;
  std::vector<std::map<std::string, std::string>> variables;
  std::vector<std::string> cancels;

 private:
  std::mutex mu_;
};

}  // namespace zarvo::testing
