/*
 * Turns the client's events stream into records. runDockerEvents builds the arguments with
 * dockerEventsArgs and runs the client with line output; each stdout line goes to
 * handleDockerEventsLine. That function parses the JSON, moves state.lastSeen forward, filters by
 * type and action, looks up a missing name, hands lifecycle events to the followers' queue and
 * enqueues one "docker.event" record. When a stream ends, the loop waits and starts again from
 * lastSeen. state (the last time and the name cache) lives across streams.
 */
#include "collectors/docker/docker_events.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/duration.h"
#include "core/env.h"
#include "core/time_text.h"
#include "pipeline/line_text.h"

namespace zarvo::collectors::docker {

namespace {

using namespace std::chrono_literals;

// Each entry becomes one "--filter event=" argument, and the same list decides which container
// events handleDockerEventsLine keeps, so the two always match.
constexpr std::array<const char*, 11> kContainerActions = {"create", "start",   "restart", "stop",  "die",  "destroy",
                                                           "rename", "kill",    "pause",   "unpause", "prune"};
// Caps each name look-up, so a slow client holds up the stream for at most this long per event.
constexpr Duration kNameLookupLimit = 750ms;
constexpr Duration kFirstRestartDelay = 1s;
constexpr Duration kMaxRestartDelay = 30s;

// The cast to unsigned char keeps negative char values away from std::tolower, where they are
// undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isContainerAction(const std::string& lowered) {
  return std::find(kContainerActions.begin(), kContainerActions.end(), lowered) != kContainerActions.end();
}

// A member that is a non-empty text, else empty.
std::string text(const nlohmann::json& obj, const char* key, bool allowEmpty = false) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  const auto& s = it->get_ref<const std::string&>();
  return allowEmpty || !s.empty() ? s : std::string();
}

}  // namespace

// Read from the environment each time the events task starts; a later change needs a new run of
// the task.
EventsSettings EventsSettings::read() {
  EventsSettings s;
  s.tenantId = Getenv("TENANT_ID", "");
  s.initialSince = DurationEnv("ZARVO_DOCKER_EVENTS_INITIAL_SINCE", 10s);
  s.imageBuildEvents = switchEnv("ZARVO_DOCKER_IMAGE_BUILD_EVENTS", true);
  return s;
}

// Without image build events or since there are 27 arguments (5 plus 11 pairs). Image build events
// add 6 and since adds 2, for 35 at most.
std::vector<std::string> dockerEventsArgs(bool imageBuildEvents, std::optional<WallTime> since) {
  std::vector<std::string> args = {"events", "--format", "{{json .}}", "--filter", "type=container"};
  for (const char* action : kContainerActions) {
    args.emplace_back("--filter");
    args.push_back(std::string("event=") + action);
  }
  if (imageBuildEvents) {
    for (const char* f : {"type=image", "event=build", "event=prune"}) {
      args.emplace_back("--filter");
      args.emplace_back(f);
    }
  }
  if (since) {
    args.emplace_back("--since");
    args.push_back(formatRfc3339Nano(*since));
  }
  return args;
}

void handleDockerEventsLine(const Context& ctx, const DockerDeps& deps, const EventsSettings& settings,
                            EventsState& state, HandoverQueue* handover, std::string_view raw) {
  const std::string_view line = pipeline::trimSpace(raw);
  if (line.empty()) return;
  const WallTime now = deps.clock->wallNow();
  // Exceptions are off (no callback, false): bad JSON yields a discarded value instead of
  // throwing.
  const nlohmann::json ev = nlohmann::json::parse(line, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) {
    // An unparsable or non-object line still becomes a record, carrying the raw text and stamped
    // now, but lastSeen does not move.
    deps.enqueue({{"@timestamp", formatRfc3339(now)},
                  {"dataset", "docker.event"},
                  {"event.kind", "event"},
                  {"event.category", "container"},
                  {"event.type", "change"},
                  {"message", std::string(line)}});
    return;
  }

  // The engine's own "time" is a number of seconds; only a text time is taken.
  WallTime when = now;
  if (auto t = ev.find("time"); t != ev.end() && t->is_string()) {
    if (auto parsed = parseRfc3339(t->get_ref<const std::string&>())) when = *parsed;
  }
  // lastSeen only moves forward, so an out-of-order older event cannot pull the restart point
  // back. An event without a text time counts as now.
  if (!state.lastSeen || when > *state.lastSeen) state.lastSeen = when;

  std::string action = text(ev, "Action");
  if (action.empty()) action = text(ev, "status");
  const std::string type = text(ev, "Type", true);
  std::string id = text(ev, "ID");
  std::string name;
  if (auto actor = ev.find("Actor"); actor != ev.end() && actor->is_object()) {
    // The top-level ID wins; the Actor's ID is used only when that one is missing or empty.
    if (id.empty()) id = text(*actor, "ID", true);
    if (auto attrs = actor->find("Attributes"); attrs != actor->end() && attrs->is_object()) {
      name = text(*attrs, "name", true);
    }
  }

  // Matching uses the lowered action, while the record and the hand-over keep the original text.
  const std::string act = lower(action);
  if (type == "container") {
    if (!isContainerAction(act)) return;
  } else if (type == "image") {
    // Image events other than "build", such as a prune let through by the arguments, are dropped
    // here.
    if (!settings.imageBuildEvents || act != "build") return;
  } else {
    return;
  }

  // Looked up only when the event carries no name. Found names stay in state.names for the whole
  // task, across streams.
  if (type == "container" && name.empty() && !id.empty()) {
    const Context lookup = Context::withTimeout(ctx, *deps.clock, kNameLookupLimit);
    name = resolveContainerName(lookup, deps, id, state.names);
  }
  if (handover && type == "container" && (act == "start" || act == "stop" || act == "die" || act == "destroy")) {
    (void)handover->tryPush(DockerEvent{action, type, id, name});  // full: dropped; the rescan catches up
  }

  nlohmann::json r = {{"@timestamp", formatRfc3339(when)},
                      {"dataset", "docker.event"},
                      {"event.kind", "event"},
                      {"event.category", "container"},
                      {"event.type", "change"},
                      {"event.action", action},
                      {"docker.type", type}};
  if (!id.empty()) r["container.id"] = id;
  if (!name.empty()) r["container.name"] = name;
  if (!settings.tenantId.empty()) r["tenant_id"] = settings.tenantId;
  deps.enqueue(r);
}

void runDockerEvents(const Context& ctx, const DockerDeps& deps, HandoverQueue* handover) {
  const EventsSettings settings = EventsSettings::read();
  EventsState state;
  Duration delay = kFirstRestartDelay;
  while (!ctx.cancelled()) {
    std::optional<WallTime> since = state.lastSeen;
    // On the first stream, since is now minus initialSince (10 s by default). A zero or negative
    // setting omits "--since". After that, lastSeen is used.
    if (!since && settings.initialSince >= 1ns) since = deps.clock->wallNow() - settings.initialSince;

    platform::ProcessSpec spec;
    spec.program = deps.program;
    spec.args = dockerEventsArgs(settings.imageBuildEvents, since);
    spec.stdoutMode = platform::OutputMode::Lines;
    spec.stderrMode = platform::OutputMode::Lines;
    spec.maxLineBytes = kMaxDockerLineBytes;
    spec.cutLongLines = true;
    std::string lastStderr;
    // Called for each line while the run lasts; lastStderr is fresh for each stream and feeds the
    // "stream ended" record.
    spec.onLine = [&](platform::OutputStream stream, std::string_view line) {
      if (stream == platform::OutputStream::Stderr) {
        const std::string_view t = pipeline::trimSpace(line);
        if (t.empty()) return;
        // The line goes beside the record's text, which stays the label ("unexpected EOF" alone
        // says nothing of where it came from).
        lastStderr = std::string(t);
        dockerAgentLog(deps, "warn", "docker.events stderr", {{"stderr", lastStderr}});
        return;
      }
      if (line.size() > kMaxDockerLineBytes) {
        // Skipped rather than ending the stream: a restart would meet the same line again.
        dockerAgentLog(deps, "warn", "docker.events line too long; skipped",
                       {{"limit_bytes", static_cast<std::int64_t>(kMaxDockerLineBytes)}});
        return;
      }
      handleDockerEventsLine(ctx, deps, settings, state, handover, line);
    };
    const platform::ProcessResult r = deps.runner->run(ctx, spec);
    // On cancellation the task ends quietly, with no "stream ended" record.
    if (ctx.cancelled()) return;
    if (!r.started) {
      const std::string err = r.startError ? r.startError->text() : std::string();
      dockerAgentLog(deps, "error", err.rfind("pipe", 0) == 0 ? "docker.events stdout pipe error" : "docker.events start error",
                     {{"error", err}});
    } else {
      dockerAgentLog(deps, "warn", "docker.events stream ended; will retry",
                     {{"backoff", formatDuration(delay)}, {"error", streamEndCause(r, lastStderr)}});
      // The next "--since" reaches back 1 s, so events of the last second are read again. Some
      // records can repeat, but none in that second are lost.
      if (state.lastSeen) *state.lastSeen -= 1s;
    }
    if (deps.clock->sleepFor(ctx, delay) == SleepResult::Cancelled) return;
    // Delays go 1, 2, 4, 8, 16, 30, 30 s. They grow after a start failure too.
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

}  // namespace zarvo::collectors::docker
