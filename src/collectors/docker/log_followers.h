// The container log followers: one per selected container, reading its output through
// "docker logs --timestamps" into "container.log" records.
//
// Containers are picked up by a scan of the running ones (at start, and after every 30 s without
// a hand-over event) and by the start events of the events task; die, stop and destroy events
// end their follower. In "burst" mode a follower reads a recent backlog and a short live window
// once per container start: its table entry stays after its work is done, so rescans do not
// collect the container again. In "stream" mode (and any other word) followers follow without
// end, restarting with delays of 1 ... 30 s, and "stream" caps their number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "collectors/docker/docker_cli.h"
#include "collectors/docker/handover_queue.h"

namespace zarvo::collectors::docker {

// The followers task's settings, read when it starts.
struct FollowerSettings {
  std::int64_t maxFollowers = 5;
  std::string label;
  bool onlyLabeled = false;
  std::string mode = "burst";
  Duration burstSince = std::chrono::seconds(60);
  Duration attachExistingSince = std::chrono::seconds(15);
  Duration burstFollow = std::chrono::seconds(30);

  static FollowerSettings read();
};

// A line of "docker logs --timestamps": its leading RFC 3339 time and the trimmed rest, or now
// and the whole trimmed line when it has none.
std::pair<WallTime, std::string> parseDockerLogLine(std::string_view line, WallTime now);

// One container's follower (see the file comment); returns when its work is done or ctx ends.
void followContainerLogs(const Context& ctx, const DockerDeps& deps, const std::string& id, const std::string& name,
                         const std::string& mode, bool fromScan, Duration burstSince, Duration scanSince,
                         Duration liveWindow);

// The followers task and its table of followers.
// Thread-safety: run() on one task; the table is guarded by mu_, the count of follower tasks
// still running by liveMu_.
class LogFollowers {
 public:
  LogFollowers(const Context& ctx, DockerDeps deps, FollowerSettings settings)
      : ctx_(ctx), deps_(std::move(deps)), settings_(std::move(settings)) {}
  // Cancels every follower and waits until their tasks have ended.
  ~LogFollowers();
  LogFollowers(const LogFollowers&) = delete;
  LogFollowers& operator=(const LogFollowers&) = delete;

  // Scans, then handles hand-over events and rescans until ctx ends; then cancels every
  // follower, empties the table, and waits until the follower tasks have ended, so that no
  // "docker logs" outlives the followers task (the stop function bounds that wait).
  void run(HandoverQueue& handover);

  void scan();
  void handle(const DockerEvent& ev);
  // The follower start: nothing for an empty or followed identifier or at the cap; else a
  // table entry and a follower task.
  void startFollower(const std::string& id, const std::string& name, bool fromScan);

  std::size_t followersForTest() const {
    std::lock_guard lock(mu_);
    return table_.size();
  }

 private:
  bool labelFilterOn() const { return !settings_.label.empty() || settings_.onlyLabeled; }
  void cancelAllAndWait();

  Context ctx_;
  DockerDeps deps_;
  FollowerSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Context> table_;  // identifier to the follower's own context
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  int live_ = 0;  // follower tasks still running
};

// The followers task: reads its settings and runs LogFollowers until ctx is cancelled.
void runDockerLogFollowers(const Context& ctx, const DockerDeps& deps, HandoverQueue& handover);

}  // namespace zarvo::collectors::docker
