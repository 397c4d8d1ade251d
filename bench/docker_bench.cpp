// Docker collector figures: container log lines per second through parseDockerLogLine, the
// record and the docker queue append (a real file, under the docker queue lock); and the CPU
// that one idle log follower costs, measured over a few seconds of a real follower waiting on a
// "docker logs -f" that writes nothing, given per hour.
//
// Usage: docker_bench FAKE_DOCKER_DIR [--idle-seconds N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "collectors/docker/log_followers.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/task.h"
#include "core/time_text.h"
#include "pipeline/queue_files.h"
#include "platform/process.h"

namespace {

using namespace zarvo;
using namespace zarvo::collectors::docker;

// Made once on first call, since the static local's initializer runs only once, and shared by
// every benchmark and the idle follower. The process id in the name keeps runs going at the same
// time apart. main removes the whole directory at the end.
std::filesystem::path benchDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("zarvo-docker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_ContainerLogLineToDockerQueue(benchmark::State& state) {
  const std::string queuePath = (benchDir() / "docker.queue.jsonl").string();
  // The second path is the docker queue that dockerEnqueue appends to. Each append writes a real
  // file, so disk and lock costs are in the figure.
  pipeline::CollectorQueue queue((benchDir() / "queue.jsonl").string(), queuePath);
  const std::string line =
      "2026-01-02T03:04:05.123456789Z 10.0.0.7 - - \"GET /api/v1/items?page=2 HTTP/1.1\" 200 5123 \"-\" \"curl/8.4\"";
  const std::string id = "3f4e5d6c7b8a";
  const std::string name = "web-frontend";
  // The clock is read once outside the loop, so the timed work is only the split, the record build
  // and the append.
  const WallTime now = realClock().wallNow();
  for (auto _ : state) {
    auto [when, message] = parseDockerLogLine(line, now);
    nlohmann::json r = {{"@timestamp", formatRfc3339(when)}, {"dataset", "container.log"}, {"event.kind", "event"},
                        {"event.category", "container"},     {"event.type", "info"},         {"container.id", id},
                        {"message", std::move(message)},     {"container.name", name}};
    queue.dockerEnqueue(r);
  }
  // One line per iteration, so the report reads as log lines per second.
  state.SetItemsProcessed(state.iterations());
  // Only the docker queue file is removed here; main deletes the rest of the directory.
  std::filesystem::remove(queuePath);
}
// Wall time rather than this thread's CPU time, so file writes and waits on the queue lock count
// too.
BENCHMARK(BM_ContainerLogLineToDockerQueue)->UseRealTime();

void BM_ParseDockerLogLine(benchmark::State& state) {
  const std::string line = "2026-01-02T03:04:05.123456789Z some container output with a few words in it";
  const WallTime now = realClock().wallNow();
  for (auto _ : state) benchmark::DoNotOptimize(parseDockerLogLine(line, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDockerLogLine);

// User plus system CPU of this whole process, follower thread included. Child processes are not
// counted under RUSAGE_SELF. The microsecond sum may pass 1e6; dividing as a double still gives
// the right seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One stream-mode follower of a container whose "docker logs -f" stays silent.
void idleFollower(const std::string& fakeDockerDir, int seconds) {
  const auto scenario = benchDir() / "scenario.json";
  // The follower must find the scenario and the fake directory first on PATH, so both are set
  // before its thread starts.
  std::ofstream(scenario) << R"({"containers":{"idle00000001":{"name":"idle","follow":[],"follow_end":"hang"}}})";
  ::setenv("FAKE_DOCKER_SCENARIO", scenario.c_str(), 1);
  ::setenv("PATH", (fakeDockerDir + ":" + std::getenv("PATH")).c_str(), 1);
  Clock& clock = realClock();
  platform::SystemProcessRunner runner(clock);
  TaskRunner tasks;
  DockerDeps deps{&clock, &runner, &tasks, [](const nlohmann::json&) {}, "docker"};
  const Context ctx = Context::withCancel(Context::background());
  LogPositions positions("");
  FollowSignals signals;
  const FollowJob job{"idle00000001", "idle", "stream", false, std::nullopt, {}};
  std::thread follower([&] { (void)followContainerLogs(ctx, deps, positions, job, signals); });
  (void)clock.sleepFor(Context::background(), std::chrono::seconds(1));  // the client has started
  const double before = cpuSeconds();
  (void)clock.sleepFor(Context::background(), std::chrono::seconds(seconds));
  // For example, 0.002 CPU s used over 10 s gives 0.002 × 3600 / 10 = 0.72 CPU s per hour.
  const double used = cpuSeconds() - before;
  // Cancel comes before join; otherwise join would wait on a follower whose client never ends.
  ctx.cancel();
  follower.join();
  std::printf("idle follower: %.6f CPU s over %d s, %.3f CPU s per hour\n", used, seconds, used * 3600.0 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: docker_bench FAKE_DOCKER_DIR [--idle-seconds N] [benchmark flags]\n");
    return 2;
  }
  const std::string fakeDir = argv[1];
  int idleSeconds = 10;
  std::vector<char*> rest = {argv[0]};
  // FAKE_DOCKER_DIR and --idle-seconds with its value are kept out of rest, so Google Benchmark
  // sees only its own flags.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks, so their threads and files are not in the idle CPU figure.
  idleFollower(fakeDir, idleSeconds);
  std::filesystem::remove_all(benchDir());
  return 0;
}
