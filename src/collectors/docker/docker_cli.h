// What the Docker collectors share: the "docker" command-line client as they run it, their own
// diagnostics as agent-log records, and the name and label look-ups.
//
// The collectors talk to the engine only through the client program, run directly (never
// through a shell) by the process runner under a Context, so cancelling the context kills it.
// Every record goes to the docker queue through the docker append (its lock) and the pooled
// writer.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/task.h"
#include "platform/process.h"

namespace zarvo::collectors::docker {

// Lines of the client's output are read up to this length; a longer one is skipped.
inline constexpr std::size_t kMaxDockerLineBytes = 1024 * 1024;

// What the collectors run on. The pointers outlive every collector task.
struct DockerDeps {
  Clock* clock = nullptr;
  platform::ProcessRunner* runner = nullptr;
  TaskRunner* tasks = nullptr;
  // The docker queue's enqueueJSON (dockerEnqueue): serialises and appends one record.
  std::function<void(const nlohmann::json& record)> enqueue;
  // The client program: a name looked up on PATH.
  std::string program = "docker";
};

// Container identifier to name; one per run of the events task, entries never removed.
using NameCache = std::map<std::string, std::string>;

// Appends one Docker agent-log record: the base fields, "log.level", "message", then every
// field of extra (which replace keys of the same name).
void dockerAgentLog(const DockerDeps& deps, std::string_view level, std::string_view message,
                    const nlohmann::json& extra = nlohmann::json::object());

// The text trimmed of surrounding white space, without one leading "/".
std::string sanitizeDockerName(std::string_view text);

// A container identifier the collectors pass to the client. One that begins with "-" would be
// read by the client as an option, so it is never passed on.
bool usableContainerId(std::string_view id);

// The client run to its end with both outputs captured, under ctx (and timeLimit, when above 0).
platform::ProcessResult runDockerCapture(const Context& ctx, const DockerDeps& deps, std::vector<std::string> args,
                                         Duration timeLimit = Duration::zero());

// Why a run did not succeed, as one text: the start error, or how the program ended.
std::string runFailureText(const platform::ProcessResult& r);

// The container's name: empty for an empty identifier; a cached name at once; else
// "inspect --format {{.Name}}", then the "ps" listing (first line whose identifier column
// begins with the identifier's first 12 characters, case-insensitively). Found names are
// cached; failures are not. Blocks for the client runs, which end with ctx.
std::string resolveContainerName(const Context& ctx, const DockerDeps& deps, const std::string& id, NameCache& cache);

// Whether the container's labels pass the filter (KEY, or KEY=VALUE; empty passes), read with
// "inspect --format {{json .Config.Labels}}" within 800 ms. A failed read fails the check.
bool containerHasLabel(const Context& ctx, const DockerDeps& deps, const std::string& id, std::string_view filter);

// The non-blank lines of "ps --format {{.ID}} {{.Names}}", split at the first blank into the
// identifier and the rest.
std::vector<std::pair<std::string, std::string>> parsePsLines(std::string_view text);

// What "inspect --format {{json .State}}" tells of a container.
struct ContainerState {
  bool answered = false;  // the client gave the state
  bool gone = false;      // the engine knows no such container
  bool running = false;
  std::optional<WallTime> startedAt;   // its current (or last) run's start
  std::optional<WallTime> finishedAt;  // its last run's end; empty when it never ended
};

// The container's state, within 5 s. Neither answered nor gone: the engine could not be asked.
ContainerState inspectContainerState(const Context& ctx, const DockerDeps& deps, const std::string& id);
ContainerState parseContainerState(std::string_view json);

// Why a client run ended, for a "stream ended" record: how it ended, and its own last error line
// when it wrote one ("exit status 1: unexpected EOF").
std::string streamEndCause(const platform::ProcessResult& r, std::string_view lastStderrLine);

}  // namespace zarvo::collectors::docker
