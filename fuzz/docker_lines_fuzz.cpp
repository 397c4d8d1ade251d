// The Docker collectors' line parsers: a "docker events --format {{json .}}" line through the
// events task's handler (with a client that cannot run, so names come from the event itself),
// and a "docker logs --timestamps" line through the followers' split. Every record written must
// serialise; the split must keep the rest inside the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collectors/docker/docker_events.h"
#include "collectors/docker/log_followers.h"
#include "core/json_writer.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_process.h"

namespace docker = zarvo::collectors::docker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  zarvo::testing::FakeClock clock;
  zarvo::testing::FakeProcessRunner failing;
  docker::DockerDeps deps;
  deps.clock = &clock;
  deps.runner = &failing;
  deps.enqueue = [](const nlohmann::json& record) {
    if (!zarvo::Marshal(record)) {
      std::fprintf(stderr, "docker record cannot be written: %s\n", record.dump(-1, ' ', false,
                   nlohmann::json::error_handler_t::replace).c_str());
      std::abort();
    }
  };
  docker::EventsSettings settings;
  docker::EventsState state;
  docker::HandoverQueue handover;
  docker::handleDockerEventsLine(zarvo::Context::background(), deps, settings, state, &handover, line);

  auto [when, rest] = docker::parseDockerLogLine(line, clock.wallNow());
  if (rest.size() > line.size() || (!rest.empty() && line.find(rest) == std::string_view::npos)) {
    std::fprintf(stderr, "docker log line split invented text: %.*s\n", static_cast<int>(size), line.data());
    std::abort();
  }
  return 0;
}
