/*
 * Drives the docker command-line client through the dependencies' process runner and reads its
 * output for the Docker collector. Container names come from "inspect" first, with "ps" as a
 * fallback, and are cached by id; container state and label checks parse the JSON that "inspect"
 * prints, each under its own time limit. Ids beginning with '-' are rejected before any call.
 * dockerAgentLog builds the collector's own log records, and runFailureText and streamEndCause
 * turn a process result into text.
 */
#include "collectors/docker/docker_cli.h"

#include <algorithm>
#include <cctype>

#include "core/time_text.h"
#include "pipeline/line_text.h"

namespace zarvo::collectors::docker {

namespace {

// The time limit for the labels inspect in containerHasLabel; a timeout there counts as no match.
constexpr Duration kLabelCheckLimit = std::chrono::milliseconds(800);
constexpr Duration kStateLimit = std::chrono::seconds(5);
// "ps" shows ids shortened, so only the first 12 characters of a full id are compared with its ID
// column.
constexpr std::size_t kPsIdPrefix = 12;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void dockerAgentLog(const DockerDeps& deps, std::string_view level, std::string_view message,
                    const nlohmann::json& extra) {
  // Fields from extra are applied after these, so a key in extra replaces the base value of the
  // same name; an extra that is not an object is ignored.
  nlohmann::json r = {{"@timestamp", formatRfc3339(deps.clock->wallNow())},
                      {"dataset", "agent.log"},
                      {"event.kind", "event"},
                      {"event.category", "agent"},
                      {"event.type", "log"},
                      {"log.level", std::string(level)},
                      {"message", std::string(message)}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  }
  deps.enqueue(r);
}

std::string sanitizeDockerName(std::string_view text) {
  // inspect prints .Name with a leading slash and a newline, so "/web\n" becomes "web".
  std::string_view t = pipeline::trimSpace(text);
  if (!t.empty() && t.front() == '/') t.remove_prefix(1);
  return std::string(t);
}

// An id beginning with '-' would be read by the CLI as an option, so it is never passed to it.
bool usableContainerId(std::string_view id) { return !id.empty() && id.front() != '-'; }

platform::ProcessResult runDockerCapture(const Context& ctx, const DockerDeps& deps, std::vector<std::string> args,
                                         Duration timeLimit) {
  platform::ProcessSpec spec;
  spec.program = deps.program;
  spec.args = std::move(args);
  spec.timeLimit = timeLimit;
  spec.stdoutMode = platform::OutputMode::Capture;
  spec.stderrMode = platform::OutputMode::Capture;
  return deps.runner->run(ctx, spec);
}

std::string runFailureText(const platform::ProcessResult& r) {
  // Checked from the most specific cause down; a normal exit gives e.g. "exit status 1".
  if (!r.started) return r.startError ? r.startError->text() : std::string("not started");
  if (r.killedByTimeLimit) return "signal: killed (time limit)";
  if (r.killedByCancel) return "signal: killed";
  if (r.signal != 0) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

std::vector<std::pair<std::string, std::string>> parsePsLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = pipeline::trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    // "abc123 web" gives ("abc123", "web"); a line without a blank gives the id with an empty
    // name.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
      out.emplace_back(std::string(line), std::string());
    } else {
      out.emplace_back(std::string(line.substr(0, blank)), std::string(line.substr(blank + 1)));
    }
  }
  return out;
}

std::string resolveContainerName(const Context& ctx, const DockerDeps& deps, const std::string& id, NameCache& cache) {
  if (id.empty()) return {};
  // Only non-empty names are cached, and failures are not stored, so an unresolved id is looked up
  // again on the next call.
  if (auto it = cache.find(id); it != cache.end() && !it->second.empty()) return it->second;
  if (!usableContainerId(id)) return {};

  auto inspected = runDockerCapture(ctx, deps, {"inspect", "--format", "{{.Name}}", id});
  if (inspected.succeeded()) {
    std::string name = sanitizeDockerName(inspected.stdoutText);
    if (!name.empty()) return cache[id] = name;
  }
  auto listed = runDockerCapture(ctx, deps, {"ps", "--format", "{{.ID}} {{.Names}}"});
  if (!listed.succeeded()) return {};
  const std::string want = lower(std::string_view(id).substr(0, kPsIdPrefix));
  for (const auto& [column, rest] : parsePsLines(listed.stdoutText)) {
    // Case-insensitive prefix match: a full id "ABCDEF0123456789..." matches a ps line starting
    // "abcdef012345".
    if (lower(column).rfind(want, 0) != 0) continue;
    std::string name = sanitizeDockerName(rest);
    if (!name.empty()) return cache[id] = name;
  }
  return {};
}

ContainerState parseContainerState(std::string_view json) {
  ContainerState st;
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  // Text that is not a JSON object leaves answered false, so the caller cannot tell the
  // container's state.
  if (!doc.is_object()) return st;
  st.answered = true;
  if (auto r = doc.find("Running"); r != doc.end() && r->is_boolean()) st.running = r->get<bool>();
  // A time the engine never set is year 1, outside what a time point holds: no time.
  auto time = [&](const char* key) -> std::optional<WallTime> {
    const auto t = doc.find(key);
    if (t == doc.end() || !t->is_string()) return std::nullopt;
    auto parsed = parseRfc3339(t->get_ref<const std::string&>());
    if (!parsed || *parsed <= WallTime{}) return std::nullopt;
    return parsed;
  };
  st.startedAt = time("StartedAt");
  st.finishedAt = time("FinishedAt");
  return st;
}

ContainerState inspectContainerState(const Context& ctx, const DockerDeps& deps, const std::string& id) {
  ContainerState st;
  if (!usableContainerId(id)) {
    st.answered = st.gone = true;  // never passed to the client, so never found
    return st;
  }
  auto r = runDockerCapture(ctx, deps, {"inspect", "--format", "{{json .State}}", id}, kStateLimit);
  if (r.succeeded()) return parseContainerState(r.stdoutText);
  // "Error: No such object: ID" from older clients, "No such container" from newer ones.
  if (r.started && !r.killed() && r.stderrText.find("No such ") != std::string::npos) st.answered = st.gone = true;
  return st;
}

std::string streamEndCause(const platform::ProcessResult& r, std::string_view lastStderrLine) {
  std::string cause = runFailureText(r);
  // Example: "exit status 1" and a last stderr line "Error response" give "exit status 1: Error
  // response".
  if (!lastStderrLine.empty()) cause += ": " + std::string(lastStderrLine);
  return cause;
}

bool containerHasLabel(const Context& ctx, const DockerDeps& deps, const std::string& id, std::string_view filter) {
  // "env = prod" needs label env equal to "prod"; "env" or "env=" only needs the label to be
  // present.
  filter = pipeline::trimSpace(filter);
  // An empty filter matches every container without running the client.
  if (filter.empty()) return true;
  std::string key(filter);
  std::string value;
  if (const auto eq = filter.find('='); eq != std::string_view::npos) {
    key = std::string(pipeline::trimSpace(filter.substr(0, eq)));
    value = std::string(pipeline::trimSpace(filter.substr(eq + 1)));
  }
  if (!usableContainerId(id)) return false;
  auto r = runDockerCapture(ctx, deps, {"inspect", "--format", "{{json .Config.Labels}}", id}, kLabelCheckLimit);
  if (!r.succeeded() || pipeline::isBlank(r.stdoutText)) return false;
  const nlohmann::json labels = nlohmann::json::parse(r.stdoutText, nullptr, false);
  if (labels.is_discarded() || !labels.is_object()) return false;  // null has no labels
  for (const auto& v : labels) {
    // A single non-string value makes the whole label set count as not matching.
    if (!v.is_string()) return false;  // not a map of texts
  }
  const auto it = labels.find(key);
  if (it == labels.end()) return false;
  return value.empty() || it->get_ref<const std::string&>() == value;
}

}  // namespace zarvo::collectors::docker
