#include "automation/executor.h"

#include <algorithm>
#include <array>

#include "core/time_text.h"

namespace zarvo::automation {

namespace {

std::int64_t elapsedMs(Clock& clock, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool looksSecret(const std::string& name) {
  static constexpr std::array<std::string_view, 8> kWords = {"key",    "token",      "secret", "password",
                                                             "passwd", "credential", "auth",   "cookie"};
  const std::string n = lower(name);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

std::string maskSecrets(std::string text, const std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : environment) {
    if (value.empty() || !looksSecret(name)) continue;
    for (std::size_t at = 0; (at = text.find(value, at)) != std::string::npos;) {
      text.replace(at, value.size(), "****");
      at += 4;
    }
  }
  return text;
}

void callAuditSink(const AuditSink& sink, const nlohmann::json& record) {
  if (!sink) return;
  try {
    sink(record);
  } catch (...) {
    // The sink's own failure must not reach the run it reports on.
  }
}

Executor::Executor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner, Clock& clock)
    : policy_(std::move(policy)), auditFn_(std::move(audit)), runner_(runner), clock_(clock) {}

std::unique_ptr<Executor> NewExecutor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner,
                                      Clock& clock) {
  return std::make_unique<Executor>(std::move(policy), std::move(audit), runner, clock);
}

CommandPolicy Executor::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

RemoteCommandResponse Executor::Execute(const Context& ctx, const std::string& requestId, const std::string& command,
                                        const std::vector<std::string>& args, std::int64_t timeoutSeconds,
                                        std::int64_t maxOutputBytes,
                                        const std::map<std::string, std::string>& environment,
                                        const std::string& workDir) {
  const MonoTime start = clock_.monotonicNow();
  const CommandPolicy policy = this->policy();
  RemoteCommandResponse resp;
  resp.RequestID = requestId;
  resp.ExitCode = -1;

  const PolicyDecision decision = policy.IsAllowed(command, args);
  if (!decision.allowed) {
    resp.Error = decision.reason;
    emitAudit(false, decision.reason, command, args, environment, resp);
    return resp;
  }

  std::int64_t limitSeconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultCommandTimeoutSeconds;
  if (policy.MaxTimeout < limitSeconds) limitSeconds = policy.MaxTimeout;
  const std::int64_t outputLimit =
      maxOutputBytes > 0 && maxOutputBytes < policy.MaxOutput ? maxOutputBytes : policy.MaxOutput;

  platform::ProcessSpec spec;
  spec.program = command;
  spec.args = args;
  // A map holds each name once; on Windows the runner lets a later name win without regard to
  // case, over the agent's own variables too.
  for (const auto& [name, value] : environment) spec.env.emplace_back(name, value);
  spec.workDir = workDir;
  // A limit of 0 or less (a policy without a time limit) would mean "no limit" to the runner;
  // here it means the command has no time at all.
  spec.timeLimit = std::chrono::seconds(std::max<std::int64_t>(limitSeconds, 0));
  spec.captureLimitBytes = static_cast<std::size_t>(std::max<std::int64_t>(outputLimit, 0));

  platform::ProcessResult r;
  if (limitSeconds <= 0) {
    r.startError = Error::deadlineExceeded();
  } else {
    r = runner_.run(ctx, spec);
  }

  resp.DurationMs = elapsedMs(clock_, start);
  resp.Stdout = std::move(r.stdoutText);
  resp.Stderr = std::move(r.stderrText);
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(outputLimit, 0));
  resp.Truncated = resp.Stdout.size() >= limit || resp.Stderr.size() >= limit;

  if (r.killedByTimeLimit || (!r.started && r.startError && r.startError->isDeadlineExceeded())) {
    resp.Error = "command timed out";
    resp.ExitCode = -1;
  } else if (!r.started) {
    resp.Error = r.startError ? r.startError->text() : "command did not start";
    resp.ExitCode = -1;
  } else {
    // Exited with a status of its own, or killed on the caller's cancellation: the status the
    // system reports (-1 for a signal).
    resp.ExitCode = r.exitCode;
  }
  emitAudit(true, decision.reason, command, args, environment, resp);
  return resp;
}

void Executor::emitAudit(bool allowed, const std::string& reason, const std::string& command,
                         const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                         const RemoteCommandResponse& resp) {
  if (!auditFn_) return;
  nlohmann::json rec;
  rec["@timestamp"] = formatRfc3339Nano(clock_.wallNow());
  rec["dataset"] = "automation";
  rec["event.kind"] = "event";
  rec["event.category"] = "process";
  rec["event.type"] = "info";
  rec["event.action"] = "remote_command";
  rec["automation.request_id"] = resp.RequestID;
  // The queue is not a place for the secrets the request handed its program.
  rec["automation.command"] = maskSecrets(command, environment);
  rec["automation.args"] = maskSecrets(buildFullCommand(command, args), environment);
  rec["automation.exit_code"] = resp.ExitCode;
  rec["automation.duration_ms"] = resp.DurationMs;
  rec["automation.allowed"] = allowed;
  rec["automation.policy_reason"] = maskSecrets(reason, environment);
  rec["automation.output_truncated"] = resp.Truncated;
  if (!resp.Error.empty()) rec["error.message"] = maskSecrets(resp.Error, environment);
  rec["log.level"] = !resp.Error.empty() ? "error" : allowed ? "info" : "warn";
  callAuditSink(auditFn_, rec);
}

}  // namespace zarvo::automation
