#include "automation/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/ascii.h"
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

std::string maskedCommandLine(const std::string& command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& environment,
                              const std::vector<std::string>& ownSecrets) {
  std::set<std::string, std::less<>> secrets;
  for (const auto& [name, value] : environment) {
    if (value.size() >= kMinMaskedSecretBytes && looksSecret(name)) secrets.insert(value);
  }
  for (const auto& s : ownSecrets) {
    if (!s.empty()) secrets.insert(s);
  }
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& a : args) {
    if (secrets.contains(a)) {
      shown.emplace_back("****");
      continue;
    }
    const auto eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && secrets.contains(std::string_view(a).substr(eq + 1))) {
      shown.push_back(a.substr(0, eq + 1) + "****");
      continue;
    }
    shown.push_back(a);
  }
  return buildFullCommand(command, shown);
}

std::optional<std::string> requestEnvironmentRefusal(const std::map<std::string, std::string>& environment) {
  // Variables that change which code a program loads or which program a name finds, and the
  // agent's own settings.
  static constexpr std::array<std::string_view, 19> kNames = {
      "PATH",        "PATHEXT",    "COMSPEC",   "PSMODULEPATH", "API_KEY",       "AGENT_TOKEN",       "TRELLVOX_API_KEY",
      "BASH_ENV",    "ENV",        "PYTHONPATH", "PYTHONHOME",  "PERL5LIB",      "PERL5OPT",          "RUBYLIB",
      "RUBYOPT",     "NODE_OPTIONS", "JAVA_TOOL_OPTIONS", "GCONV_PATH", "IFS"};
  static constexpr std::array<std::string_view, 4> kPrefixes = {"LD_", "DYLD_", "ZARVO_", "BASH_FUNC_"};
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return std::string("invalid environment variable name: empty, or holding \"=\" or a NUL byte");
    }
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    const std::string shown = printable ? name : std::string("(unprintable name)");
    if (value.find('\0') != std::string::npos) {
      return "invalid environment variable " + shown + ": its value holds a NUL byte";
    }
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool named = std::find(kNames.begin(), kNames.end(), upper) != kNames.end();
    const bool prefixed =
        std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return upper.starts_with(p); });
    if (named || prefixed) {
      return "environment variable " + shown +
             " is not allowed: it changes how programs are loaded or found, or is the agent's own setting";
    }
  }
  return std::nullopt;
}

std::optional<std::string> workDirRefusal(const std::string& workDir) {
  if (workDir.empty()) return std::nullopt;
  const std::filesystem::path dir(std::u8string(workDir.begin(), workDir.end()));
  if (!dir.is_absolute()) return "work_dir must be an absolute path: " + workDir;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "work_dir is not an existing directory: " + workDir;
  return std::nullopt;
}

void callAuditSink(const AuditSink& sink, const nlohmann::json& record) {
  if (!sink) return;
  try {
    sink(record);
  } catch (...) {
    // The sink's own failure must not reach the run it reports on.
  }
}

Executor::Executor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner, Clock& clock,
                   ExecutorOptions options)
    : policy_(std::move(policy)),
      auditFn_(std::move(audit)),
      runner_(runner),
      clock_(clock),
      options_(std::move(options)) {}

std::unique_ptr<Executor> NewExecutor(CommandPolicy policy, AuditSink audit, platform::ProcessRunner& runner,
                                      Clock& clock, ExecutorOptions options) {
  return std::make_unique<Executor>(std::move(policy), std::move(audit), runner, clock, std::move(options));
}

RemoteCommandResponse Executor::ExecuteRemoteCommand(const Context& ctx, const RemoteCommandRequest& req) {
  const RemoteCommandGate& gate = options_.gate;
  if (!gate.refusal.empty()) return refuse(req.RequestID, req.Command, req.Args, req.Environment, gate.refusal);
  // A slot is taken before the check, so a burst cannot slip past the cap between two checks.
  if (remoteRunning_.fetch_add(1) >= gate.maxConcurrent) {
    remoteRunning_.fetch_sub(1);
    return refuse(req.RequestID, req.Command, req.Args, req.Environment,
                  fmt::format("too many remote commands running: at most {} at once", gate.maxConcurrent));
  }
  struct Slot {
    std::atomic<std::int64_t>& running;
    ~Slot() { running.fetch_sub(1); }
  } slot{remoteRunning_};
  return Execute(ctx, req);
}

RemoteCommandResponse Executor::refuse(const std::string& requestId, const std::string& command,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& environment,
                                       const std::string& reason) {
  RemoteCommandResponse resp;
  resp.RequestID = requestId;
  resp.ExitCode = -1;
  resp.Error = reason;
  emitAudit(false, reason, command, args, environment, resp);
  return resp;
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
  if (!decision.allowed) return refuse(requestId, command, args, environment, decision.reason);
  if (auto why = requestEnvironmentRefusal(environment)) return refuse(requestId, command, args, environment, *why);
  if (auto why = workDirRefusal(workDir)) return refuse(requestId, command, args, environment, *why);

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
  rec["automation.command"] = command;
  // The queue is not a place for the secrets the request handed its program, nor the agent's
  // own; whole arguments only, so the line stays what ran.
  rec["automation.args"] =
      maskedCommandLine(command, args, environment, options_.ownSecrets ? options_.ownSecrets() : std::vector<std::string>{});
  rec["automation.exit_code"] = resp.ExitCode;
  rec["automation.duration_ms"] = resp.DurationMs;
  rec["automation.allowed"] = allowed;
  rec["automation.policy_reason"] = reason;
  rec["automation.output_truncated"] = resp.Truncated;
  if (!resp.Error.empty()) rec["error.message"] = resp.Error;
  rec["log.level"] = !resp.Error.empty() ? "error" : allowed ? "info" : "warn";
  callAuditSink(auditFn_, rec);
}

}  // namespace zarvo::automation
