/*
 * Runs the control channel's remote commands and playbooks: the message data is decoded, a decode
 * failure is logged and answered with nullopt, and a decoded request runs under runCtx_ and comes
 * back as its encoded JSON text.
 */
#include "app/remote_work.h"

#include "core/log.h"

namespace zarvo::app {

std::optional<std::string> RemoteWorkAdapter::runRemoteCommand(const nlohmann::json& data) {
  auto req = automation::decodeRemoteCommandRequest(data);
  if (!req) {
    plainlog::logf("WebSocket: remote command dropped: %s", req.error().text());
    return std::nullopt;
  }
  return automation::encodeRemoteCommandResponse(executor_.ExecuteRemoteCommand(runCtx_, *req));
}

std::optional<std::string> RemoteWorkAdapter::runPlaybook(const nlohmann::json& playbook,
                                                          const std::map<std::string, std::string>& variables) {
  auto pb = automation::decodePlaybook(playbook);
  if (!pb) {
    plainlog::logf("WebSocket: playbook dropped: %s", pb.error().text());
    return std::nullopt;
  }
  // The record goes back whatever the run's error: a cancelled run says so in its status.
  return automation::encodePlaybookExecution(engine_.Run(runCtx_, variables, *pb).execution);
}

// Needs no decoding: the engine alone decides whether the execution id was known and stopped.
bool RemoteWorkAdapter::cancelPlaybook(const std::string& executionId) { return engine_.Cancel(executionId); }

}  // namespace zarvo::app
