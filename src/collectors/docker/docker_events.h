// The Docker events stream: "docker events --format {{json .}}" with the lifecycle filters,
// restarted after every end from the last event time seen (minus 1 s), with restart delays of
// 1, 2, 4 ... 30 s that are never reset. Each kept line becomes a "docker.event" record;
// container starts, stops, deaths and removals are also handed to the log followers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/docker/docker_cli.h"
#include "collectors/docker/handover_queue.h"

namespace zarvo::collectors::docker {

// The settings of one run of the events task, read when it starts.
struct EventsSettings {
  Duration initialSince = std::chrono::seconds(10);
  bool imageBuildEvents = true;
  std::string tenantId;

  static EventsSettings read();
};

// The arguments of one stream; since, when set, goes in as "--since" in the nanosecond form.
std::vector<std::string> dockerEventsArgs(bool imageBuildEvents, std::optional<WallTime> since);

// The events task's state across streams.
struct EventsState {
  std::optional<WallTime> lastSeen;
  NameCache names;
};

// Handles one output line of the stream: the record, the last-seen time, the hand-over.
void handleDockerEventsLine(const Context& ctx, const DockerDeps& deps, const EventsSettings& settings,
                            EventsState& state, HandoverQueue* handover, std::string_view line);

// The events task: streams until ctx is cancelled. handover may be null (followers off).
void runDockerEvents(const Context& ctx, const DockerDeps& deps, HandoverQueue* handover);

}  // namespace zarvo::collectors::docker
