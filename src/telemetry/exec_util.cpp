#include "telemetry/exec_util.h"

namespace zarvo::telemetry {

namespace {

// The captured text is for parsing a few lines or an inventory listing; anything past this is
// dropped rather than held in memory.
constexpr std::size_t kCaptureLimitBytes = 8 * 1024 * 1024;

CommandOutput runCombined(platform::ProcessRunner& runner, const Context& ctx, Duration limit,
                          const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.timeLimit = limit;
  spec.combineOutput = true;
  spec.captureLimitBytes = kCaptureLimitBytes;
  auto r = runner.run(ctx, spec);

  CommandOutput out{std::move(r.stdoutText), std::nullopt};
  std::string cause;
  if (!r.started) {
    cause = r.startError ? r.startError->text() : "not started";
  } else if (r.killedByTimeLimit) {
    cause = "context deadline exceeded";
  } else if (r.killedByCancel) {
    cause = "context canceled";
  } else if (r.exitCode > 0) {
    cause = "exit status " + std::to_string(r.exitCode);
  } else if (r.exitCode < 0) {
    cause = "signal: " + std::to_string(r.signal);
  } else {
    return out;
  }
  ErrorCode code = ErrorCode::Unavailable;
  if (r.killedByTimeLimit) code = ErrorCode::DeadlineExceeded;
  if (r.killedByCancel) code = ErrorCode::Cancelled;
  if (r.startError) code = r.startError->code();
  out.error = Error(code, "exec " + program + ": " + cause);
  return out;
}

}  // namespace

CommandOutput Run(platform::ProcessRunner& runner, const Context& ctx, const std::string& program,
                  const std::vector<std::string>& args) {
  // The context's own deadline cannot be asked for; the 30 s limit applies on top of it, and
  // the earlier of the two ends the run.
  return runCombined(runner, ctx, kRunDefaultLimit, program, args);
}

CommandOutput RunTimeout(platform::ProcessRunner& runner, Duration limit, const std::string& program,
                         const std::vector<std::string>& args) {
  if (limit <= Duration::zero()) {
    // A context that ends after no time has ended before the program could start.
    return {std::string(), Error::deadlineExceeded("exec " + program + ": context deadline exceeded")};
  }
  return runCombined(runner, Context::background(), limit, program, args);
}

CommandOutput execCmd(platform::ProcessRunner& runner, const std::string& program,
                      const std::vector<std::string>& args) {
  return RunTimeout(runner, kExecCmdLimit, program, args);
}

ExecCmdFn execCmdWith(platform::ProcessRunner& runner) {
  return [&runner](const std::string& program, const std::vector<std::string>& args) {
    return execCmd(runner, program, args);
  };
}

}  // namespace zarvo::telemetry
