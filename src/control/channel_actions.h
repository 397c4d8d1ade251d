// The work the control channel's dispatcher hands on, in one object: auto-update and key
// rotation.
#pragma once

#include "control/auto_update.h"
#include "control/channel_ports.h"
#include "control/key_rotation.h"

namespace zarvo::control {

// Thread-safety: any thread (see AutoUpdater and KeyRotation).
class AgentChannelActions final : public ChannelActions {
 public:
  AgentChannelActions(AutoUpdater& updates, KeyRotation& keys) : updates_(updates), keys_(keys) {}

  Expected<void> handleAutoUpdate(const nlohmann::json& data) override { return updates_.handleAutoUpdate(data); }
  void sendAutoUpdateStatus(const std::string& status, const std::string& version,
                            const std::string& message) override {
    updates_.sendAutoUpdateStatus(status, version, message);
  }
  Expected<void> handleAPIKeyRotation(const std::string& newKey) override {
    return keys_.handleAPIKeyRotation(newKey);
  }

 private:
  AutoUpdater& updates_;
  KeyRotation& keys_;
};

}  // namespace zarvo::control
