// The control channel's remote work over the process-wide executor and playbook engine: the
// message data decoded, the work run to its end under the agent's run context (so what still
// runs when the agent stops is ended with it), the result handed back as its JSON text.
#pragma once

#include <atomic>

#include "automation/executor.h"
#include "automation/playbook_engine.h"
#include "control/channel_ports.h"

namespace zarvo::app {

// Thread-safety: any thread; any number of calls at once.
class RemoteWorkAdapter final : public control::RemoteWork {
 public:
  // runCtx: the agent's run context; its end stops the commands and playbooks still running.
  RemoteWorkAdapter(automation::Executor& executor, automation::PlaybookEngine& engine,
                    Context runCtx = Context::background())
      : executor_(executor), engine_(engine), runCtx_(std::move(runCtx)) {}

  std::optional<std::string> runRemoteCommand(const nlohmann::json& data) override;
  std::optional<std::string> runPlaybook(const nlohmann::json& playbook,
                                         const std::map<std::string, std::string>& variables) override;
  bool cancelPlaybook(const std::string& executionId) override;

 private:
  automation::Executor& executor_;
  automation::PlaybookEngine& engine_;
  const Context runCtx_;
};

// The remote work the process hands out before its engines exist: until set() it drops every
// request (nullopt, false), as for a message that does not decode; afterwards it forwards.
// Thread-safety: any thread.
class DeferredRemoteWork final : public control::RemoteWork {
 public:
  void set(control::RemoteWork* target) { target_.store(target, std::memory_order_release); }

  std::optional<std::string> runRemoteCommand(const nlohmann::json& data) override {
    auto* t = target_.load(std::memory_order_acquire);
    return t != nullptr ? t->runRemoteCommand(data) : std::nullopt;
  }
  std::optional<std::string> runPlaybook(const nlohmann::json& playbook,
                                         const std::map<std::string, std::string>& variables) override {
    auto* t = target_.load(std::memory_order_acquire);
    return t != nullptr ? t->runPlaybook(playbook, variables) : std::nullopt;
  }
  bool cancelPlaybook(const std::string& executionId) override {
    auto* t = target_.load(std::memory_order_acquire);
    return t != nullptr && t->cancelPlaybook(executionId);
  }

 private:
  std::atomic<control::RemoteWork*> target_{nullptr};
};

}  // namespace zarvo::app
