// What the control channel's dispatcher calls until auto-update, key rotation and the
// automation engines are wired in: updates and rotations answer "not available", remote work
// answers nothing (the request is dropped), and the update status goes out as its message.
#pragma once

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/shared_value.h"

namespace zarvo::app {

// Thread-safety: any thread.
class StandInChannelActions final : public control::ChannelActions {
 public:
  StandInChannelActions(control::ControlChannel& channel, SharedValue<std::string>& agentId, Clock& clock)
      : channel_(channel), agentId_(agentId), clock_(clock) {}
  Expected<void> handleAutoUpdate(const nlohmann::json& data) override;
  void sendAutoUpdateStatus(const std::string& status, const std::string& version,
                            const std::string& message) override;
  Expected<void> handleAPIKeyRotation(const std::string& newKey) override;

 private:
  control::ControlChannel& channel_;
  SharedValue<std::string>& agentId_;
  Clock& clock_;
};

// Thread-safety: any thread.
class StandInRemoteWork final : public control::RemoteWork {
 public:
  std::optional<std::string> runRemoteCommand(const nlohmann::json&) override { return std::nullopt; }
  std::optional<std::string> runPlaybook(const nlohmann::json&, const std::map<std::string, std::string>&) override {
    return std::nullopt;
  }
  bool cancelPlaybook(const std::string&) override { return false; }
};

}  // namespace zarvo::app
