// The remote command executor: checks a command line against the policy, runs the program
// directly (never through a shell) with a time limit, an output limit per stream, extra
// environment and a working folder, and audits every decision and run.
//
// A request's environment may not name loader or search-path variables (LD_*, PATH, ...) nor the
// agent's own settings, and its working folder must be an absolute path to an existing folder.
// Remote commands from the control channel also pass the host's gate: they can be turned off,
// and only so many run at once; one beyond the cap is refused at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
inline constexpr std::int64_t kDefaultMaxConcurrentCommands = 8;

// What the host's owner leaves to remote commands beyond the command policy.
struct RemoteCommandGate {
  // Not empty: every remote command is refused with this reason (turned off, or a host policy
  // that cannot be used).
  std::string refusal;
  // Remote commands running at once; one more is refused.
  std::int64_t maxConcurrent = kDefaultMaxConcurrentCommands;
};

struct ExecutorOptions {
  RemoteCommandGate gate;
  // The agent's own secrets (its key, its enrollment token): an argument equal to one is masked
  // in the audit whatever the request's environment holds. May be empty.
  std::function<std::vector<std::string>()> ownSecrets;
};

// Thread-safety: any thread; any number of Execute calls at once.
class Executor {
 public:
  // audit may be empty: nothing is audited then.
  Executor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner, Clock& clock,
           ExecutorOptions options = {});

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

  // A remote command from the control channel: the host's gate, then Execute. A refusal by the
  // gate answers and is audited as a policy refusal.
  RemoteCommandResponse ExecuteRemoteCommand(const Context& ctx, const RemoteCommandRequest& req);

  CommandPolicy policy() const;
  Clock& clock() const { return clock_; }

 private:
  RemoteCommandResponse refuse(const std::string& requestId, const std::string& command,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& environment, const std::string& reason);
  void emitAudit(bool allowed, const std::string& reason, const std::string& command,
                 const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                 const RemoteCommandResponse& resp);

  mutable std::mutex mu_;  // guards policy_
  CommandPolicy policy_;
  AuditSink auditFn_;
  platform::ProcessRunner& runner_;
  Clock& clock_;
  const ExecutorOptions options_;
  std::atomic<std::int64_t> remoteRunning_{0};
};

std::unique_ptr<Executor> NewExecutor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner,
                                      Clock& clock, ExecutorOptions options = {});

// Whether an environment variable's name looks like it holds a secret (key, token, password,
// secret, credential), compared without regard to case.
bool looksSecret(const std::string& name);

// Secret values shorter than this are not masked: a short value would mask ordinary words.
inline constexpr std::size_t kMinMaskedSecretBytes = 8;

// The command line for the audit: the program as it is; each argument equal to a secret (a
// value of at least kMinMaskedSecretBytes of a secret-looking request variable, or one of
// ownSecrets), or the value part of a NAME=VALUE argument equal to one, as "****". Nothing else
// changes.
std::string maskedCommandLine(const std::string& command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& environment,
                              const std::vector<std::string>& ownSecrets);

// Why the request's environment or working folder cannot be used; empty when they can.
std::optional<std::string> requestEnvironmentRefusal(const std::map<std::string, std::string>& environment);
std::optional<std::string> workDirRefusal(const std::string& workDir);

// Hands a record to the sink; a sink that throws loses that record only.
void callAuditSink(const AuditSink& sink, const nlohmann::json& record);

}  // namespace zarvo::automation
