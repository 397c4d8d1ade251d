// A control channel that records what is sent through it and can be connected or not.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "control/channel_ports.h"

namespace zarvo::testing {

// Thread-safety: any thread.
class FakeControlChannel final : public control::ControlChannel {
 public:
  Expected<void> sendWebSocketMessage(const nlohmann::json& message) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      hook = onSend;
      if (connected_) sent_.push_back(message);
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (!connected_) return fail(Error::unavailable("WebSocket not connected"));
    return {};
  }
  void closeCurrentConnection() override {
    std::lock_guard lock(mu_);
    ++closes_;
    connected_ = false;
  }

  void setConnected(bool c) {
    std::lock_guard lock(mu_);
    connected_ = c;
  }
  std::vector<nlohmann::json> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // Runs on the sender's thread after each message was taken (or refused); set before use.
  std::function<void()> onSend;

 private:
  mutable std::mutex mu_;
  bool connected_ = false;
  std::vector<nlohmann::json> sent_;
  int attempts_ = 0;
  int closes_ = 0;
};

}  // namespace zarvo::testing
