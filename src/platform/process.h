// Running programs: directly, never through a shell, bound to a Context, with bounded output
// capture or line-by-line streaming.
//
// A run ends when the program has exited and its output has been read to the end. When the
// context ends first (cancelled, or its deadline or the run's own time limit passed), the
// program is stopped: on POSIX its whole process group gets SIGTERM and, after the grace
// period, SIGKILL; on Windows its Job Object is terminated. Processes the program left behind in
// its group are killed when the run ends, so no child of a run outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace zarvo::platform {

enum class OutputStream { Stdout, Stderr };

// What becomes of one output stream of the program.
enum class OutputMode {
  Capture,  // kept in the result, up to captureLimitBytes
  Lines,    // handed to onLine line by line as it arrives
  Discard,  // connected to the null device
};

struct ProcessSpec {
  // A path, or a name without a folder part, which is looked up on the agent's PATH.
  std::string program;
  // The arguments after the program name, passed as they are.
  std::vector<std::string> args;
  // Added after the agent's own environment, in order; a name given again (or already in the
  // agent's environment) takes the later value. Empty: the agent's environment unchanged.
  std::vector<std::pair<std::string, std::string>> env;
  // The folder the program starts in; empty: the agent's own.
  std::string workDir;
  // Stops the program once this much time (on the runner's clock) has passed; zero: no limit
  // besides the context's.
  Duration timeLimit{};
  // Standard error goes into the standard output channel, so both arrive in the order written;
  // stderrMode is then not used.
  bool combineOutput = false;
  OutputMode stdoutMode = OutputMode::Capture;
  OutputMode stderrMode = OutputMode::Capture;
  // Bytes kept per captured stream; later bytes are counted and dropped, the program is not
  // disturbed.
  std::size_t captureLimitBytes = 1024 * 1024;
  // For OutputMode::Lines: a line (without its "\n") longer than this is handed on in pieces of
  // at most this many bytes. A last line without "\n" is handed on at the end.
  std::size_t maxLineBytes = 64 * 1024;
  // For OutputMode::Lines: a longer line is handed on once, as its first maxLineBytes + 1 bytes
  // (one over the limit, so the reader can tell it apart from a line that fits), and the rest of
  // it up to its "\n" is dropped, in place of being handed on in pieces.
  bool cutLongLines = false;
  // Called on the thread of run() for each line, without its "\n".
  std::function<void(OutputStream stream, std::string_view line)> onLine;
  // Between the polite stop request and the forced kill.
  Duration killGrace = std::chrono::seconds(1);
};

struct ProcessResult {
  bool started = false;
  // Why the program did not start (not found, not executable, bad working folder, context
  // already ended), as the operating system interface reports it.
  std::optional<Error> startError;
  // The exit status; -1 when the program did not end with a status of its own (a signal, or a
  // stop by the runner on Windows). Windows exit codes are unsigned 32-bit values and stay so:
  // a crash's 0xC0000005 reads 3221225477, not a negative number.
  std::int64_t exitCode = -1;
  // The signal that ended the program (POSIX), 0 when none.
  int signal = 0;
  // The run was stopped because its context reached a deadline (the run's own time limit or an
  // earlier deadline of the caller's context).
  bool killedByTimeLimit = false;
  // The run was stopped because its context was cancelled.
  bool killedByCancel = false;
  std::string stdoutText;  // captured standard output (both streams with combineOutput)
  std::string stderrText;  // captured standard error
  // Bytes the program wrote to each stream, kept or not.
  std::uint64_t stdoutBytes = 0;
  std::uint64_t stderrBytes = 0;

  bool killed() const { return killedByTimeLimit || killedByCancel; }
  // Started, not stopped, and exited with status 0.
  bool succeeded() const { return started && !killed() && exitCode == 0; }
};

// Thread-safety: any thread; runs are independent of each other.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end (see the file comment) and reports how it went; never throws,
  // every failure is inside the result. Blocks until the program and every process it left in
  // its group have ended; at most the time limit plus twice the kill grace once the context ends.
  virtual ProcessResult run(const Context& ctx, const ProcessSpec& spec) = 0;
};

// Ends every program that a run in this process has started and not yet waited for, with the
// processes of its group (POSIX: SIGKILL to each group). For the moments the agent replaces or
// ends its own process without waiting for its runs (an exec restart, the end of the process),
// so no child outlives the agent that started it. On Windows a run's Job Object already ends with
// the agent's process; nothing is left to do. Never blocks for long.
void endRunningChildren();

// The path a program name stands for, as run() finds it: a name with a folder part as it is,
// else the first match on the agent's PATH. On Windows a match counts only where no account
// besides SYSTEM, Administrators, TrustedInstaller and the agent's own can write the folder or
// the file (the search goes on past one, which is logged once): the agent runs as SYSTEM, and a
// folder a user can write would run that user's program. NotFound when there is none,
// PermissionDenied when there were only such matches; never blocks for long.
Expected<std::string> lookPath(const std::string& program);

// The operating system's runner: posix_spawn and poll on POSIX, CreateProcessW with a Job
// Object on Windows. Time limits run on the given clock.
// Thread-safety: any thread.
class SystemProcessRunner final : public ProcessRunner {
 public:
  explicit SystemProcessRunner(Clock& clock) : clock_(clock) {}
  ProcessResult run(const Context& ctx, const ProcessSpec& spec) override;

 private:
  Clock& clock_;
};

}  // namespace zarvo::platform
