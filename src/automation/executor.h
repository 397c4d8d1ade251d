// The remote command executor: checks a command line against the policy, runs the program
// directly (never through a shell) with a time limit, an output limit per stream, extra
// environment and a working folder, and audits every decision and run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/command_policy.h"
#include "automation/documents.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/run_loop.h"
#include "platform/process.h"

namespace zarvo::automation {

inline constexpr std::int64_t kDefaultCommandTimeoutSeconds = 30;

// Thread-safety: any thread; any number of Execute calls at once.
class Executor {
 public:
  // audit may be empty: nothing is audited then.
  Executor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner, Clock& clock);

  // Never fails: refusals, time-outs and start failures are reported inside the response.
  // timeoutSeconds and maxOutputBytes of 0 or less take the defaults; both are capped by the
  // policy.
  RemoteCommandResponse Execute(const Context& ctx, const std::string& requestId, const std::string& command,
                                const std::vector<std::string>& args, std::int64_t timeoutSeconds,
                                std::int64_t maxOutputBytes, const std::map<std::string, std::string>& environment,
                                const std::string& workDir);
  RemoteCommandResponse Execute(const Context& ctx, const RemoteCommandRequest& req) {
    return Execute(ctx, req.RequestID, req.Command, req.Args, req.Timeout, req.MaxOutput, req.Environment,
                   req.WorkDir);
  }

  CommandPolicy policy() const;
  Clock& clock() const { return clock_; }

 private:
  void emitAudit(bool allowed, const std::string& reason, const std::string& command,
                 const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                 const RemoteCommandResponse& resp);

  mutable std::mutex mu_;  // guards policy_
  CommandPolicy policy_;
  AuditSink auditFn_;
  platform::ProcessRunner& runner_;
  Clock& clock_;
};

std::unique_ptr<Executor> NewExecutor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner,
                                      Clock& clock);

// Whether an environment variable's name looks like it holds a secret (key, token, password,
// secret, credential), compared without regard to case.
bool looksSecret(const std::string& name);

// text with every occurrence of a secret-looking variable's value replaced by "****".
std::string maskSecrets(std::string text, const std::map<std::string, std::string>& environment);

// Hands a record to the sink; a sink that throws loses that record only.
void callAuditSink(const AuditSink& sink, const nlohmann::json& record);

}  // namespace zarvo::automation
