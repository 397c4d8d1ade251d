// Running the host's own programs for their output: `execCmd` of the host facts and `Run` /
// `RunTimeout` of the inventory report. Programs run directly (no shell), standard output and
// standard error captured together in the order written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/process.h"

namespace zarvo::telemetry {

// What a program printed (whatever was captured, also on failure) and why it failed: it did
// not start, was stopped at its limit or by cancellation, or exited with a non-zero status.
struct CommandOutput {
  std::string text;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// execCmd as the host facts call it; tests substitute a scripted one.
using ExecCmdFn = std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)>;

// Limits of the three forms.
inline constexpr Duration kExecCmdLimit = std::chrono::seconds(15);
inline constexpr Duration kRunDefaultLimit = std::chrono::seconds(30);

// Runs program under ctx for at most 30 s (an earlier deadline of ctx wins). The error reads
// "exec <program>: <cause>". Blocks until the program has ended.
CommandOutput Run(platform::ProcessRunner& runner, const Context& ctx, const std::string& program,
                  const std::vector<std::string>& args);

// Run under a fresh context that ends after limit.
CommandOutput RunTimeout(platform::ProcessRunner& runner, Duration limit, const std::string& program,
                         const std::vector<std::string>& args);

// The host facts' runner: RunTimeout with the 15 s limit.
CommandOutput execCmd(platform::ProcessRunner& runner, const std::string& program,
                      const std::vector<std::string>& args);

// execCmd bound to a runner that outlives the function.
ExecCmdFn execCmdWith(platform::ProcessRunner& runner);

}  // namespace zarvo::telemetry
