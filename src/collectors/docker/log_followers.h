// The container log followers: one per selected container, reading its output through
// "docker logs --timestamps" into "container.log" records.
//
// Containers are picked up by a scan of the running ones (at start, and after every 30 s without
// a hand-over event) and by the start events of the events task. Followers are keyed by the full
// container identifier, which both the start events and "ps --no-trunc" give, so a container has
// one follower however it was found.
//
// Every read asks for "--since" a time, never "--tail 0", and a position per container (see
// log_positions.h) drops what was sent before: nothing is lost between two reads and nothing is
// sent twice. A container's first read goes back to its current run's start (to the end of its
// previous run while it runs; the engine records a start time only after the first lines may have
// been written). Both streams are the container's own: the client writes its standard error
// lines, with their time, to its own standard error; only the client's lines without a time are
// its own diagnostics ("docker.logs stderr").
//
// A die, stop or destroy event does not cut a follower short: the client's read of a stopped
// container ends by itself once it has written the log to its end, which catches a container that
// lives less than a second. A container that has stopped or is gone is not read again until it
// starts again.
//
// "burst" mode (the default) reads once per container start: the backlog (60 s after a start
// event, 15 s for a container found by a scan) and 30 s of live output; the table entry stays
// after the work is done, so rescans do not collect the container again. "stream" mode (and any
// other word) follows each container for as long as it runs, restarting an ended read with delays
// of 1 ... 30 s, caps the followers at ZARVO_DOCKER_MAX_FOLLOWERS, and keeps the positions in the
// data folder, so a restart of the agent, of the engine or of the container loses nothing. At the
// collectors' first start with a data folder (no state file yet), a container found running gets
// the scan backlog (15 s) rather than all its past.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "collectors/docker/docker_cli.h"
#include "collectors/docker/handover_queue.h"
#include "collectors/docker/log_positions.h"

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
  // The positions' state file (in ZARVO_DATA_DIR); empty: positions kept in memory only.
  std::string positionsPath;

  static FollowerSettings read();
};

// A line of "docker logs --timestamps": its leading RFC 3339 time and the trimmed rest, or now
// and the whole trimmed line when it has none.
std::pair<WallTime, std::string> parseDockerLogLine(std::string_view line, WallTime now);
// The same split, only for a line that has the leading time (a line of the container's own).
std::optional<std::pair<WallTime, std::string>> splitTimestampedLine(std::string_view line);

// One container's work for one follower task.
struct FollowJob {
  std::string id;
  std::string name;
  std::string mode;
  bool fromScan = false;
  // How far back a read without a position may reach; empty: the container's whole current run.
  // Burst mode's backlog, and the look-back of a container found at the collectors' first start.
  std::optional<Duration> backlog;
  Duration liveWindow{};  // burst mode: how long one read follows the live output
};

// What a follower learns from the followers task while it runs.
// Thread-safety: any thread (the followers task sets, the follower reads).
class FollowSignals {
 public:
  void startSeen();
  void endSeen();
  // True once when a start event came since the last call.
  bool takeStart();
  // The last event was a die, stop or destroy (not a start after it).
  bool ended() const;

 private:
  mutable std::mutex mu_;
  bool start_ = false;
  bool ended_ = false;
};

// One pass of one container's follower (see the file comment): in burst mode one read of the
// backlog and the live window, in any other mode reads until the container is not running. Returns
// when that is done or ctx ends, with the start time of the container's run as the pass found it
// (empty when unknown). positions is shared with the other followers.
std::optional<WallTime> followContainerLogs(const Context& ctx, const DockerDeps& deps, LogPositions& positions,
                                            const FollowJob& job, FollowSignals& signals);

// The followers task and its table of followers.
// Thread-safety: run() on one task; the table is guarded by mu_, the count of follower tasks
// still running by liveMu_.
class LogFollowers {
 public:
  LogFollowers(const Context& ctx, DockerDeps deps, FollowerSettings settings);
  // Cancels every follower and waits until their tasks have ended.
  ~LogFollowers();
  LogFollowers(const LogFollowers&) = delete;
  LogFollowers& operator=(const LogFollowers&) = delete;

  // Scans, then handles hand-over events and rescans until ctx ends, saving the positions within
  // a second of a change; then cancels every follower, empties the table, waits until the follower
  // tasks have ended (so that no "docker logs" outlives the followers task; the stop function
  // bounds that wait) and saves the positions.
  void run(HandoverQueue& handover);

  void scan();
  void handle(const DockerEvent& ev);
  // The follower start: nothing for an empty identifier, at the cap, or for a container that has
  // a follower (a start event then asks that follower for one more pass); else a table entry and
  // a follower task.
  void startFollower(const std::string& id, const std::string& name, bool fromScan);
  // Writes the positions' state file when it is due.
  void savePositions(bool now = false);

  std::size_t followersForTest() const {
    std::lock_guard lock(mu_);
    return table_.size();
  }
  LogPositions& positionsForTest() { return positions_; }

 private:
  struct Slot {
    Context ctx = Context::background();  // the follower's own, under the collectors'
    FollowSignals signals;
    bool done = false;  // burst mode: the work is over, the entry waits for die, stop or destroy
    bool gone = false;  // destroyed: its position goes when the follower ends
    std::optional<MonoTime> endedAt;  // when a die, stop or destroy came while it still read
  };

  bool labelFilterOn() const { return !settings_.label.empty() || settings_.onlyLabeled; }
  void followerDone(const std::string& id, const std::shared_ptr<Slot>& slot);
  // Once the running containers are known: the positions of containers that are gone go; in
  // stream mode, each container with a position that no longer runs (it stopped while the agent
  // was away) gets the rest of its log read.
  void settlePositions(const std::set<std::string>& running);
  void cutLongDrains();
  void cancelAllAndWait();

  Context ctx_;
  DockerDeps deps_;
  FollowerSettings settings_;
  LogPositions positions_;
  bool firstStart_ = true;  // no state file was there: the collectors' first start here
  bool scanned_ = false;    // a scan has listed the running containers
  MonoTime lastSave_{};
  bool saveFailed_ = false;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> table_;  // full identifier to its follower
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  int live_ = 0;  // follower tasks still running
};

// The followers task: reads its settings and runs LogFollowers until ctx is cancelled.
void runDockerLogFollowers(const Context& ctx, const DockerDeps& deps, HandoverQueue& handover);

}  // namespace zarvo::collectors::docker
