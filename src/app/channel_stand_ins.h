// What the control channel's dispatcher calls until the automation engines are wired in: remote
// work answers nothing (the request is dropped).
#pragma once

#include "control/channel_ports.h"

namespace zarvo::app {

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
