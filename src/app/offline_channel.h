// The control channel while this build has no WebSocket client: every send answers
// "WebSocket not connected", as the channel does between connections.
#pragma once

#include "control/channel_ports.h"

namespace zarvo::app {

// Thread-safety: any thread.
class OfflineControlChannel final : public control::ControlChannel {
 public:
  Expected<void> sendWebSocketMessage(const nlohmann::json&) override {
    return fail(Error::unavailable("WebSocket not connected"));
  }
  void closeCurrentConnection() override {}
};

}  // namespace zarvo::app
