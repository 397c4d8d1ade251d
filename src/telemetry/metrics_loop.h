// The metrics loop: at a fixed interval it sends the backend a small "metrics" message over the
// control channel and watches the primary queue for trouble, raising agent error reports:
//   "metrics_send_failed" on every fifth failed send in a row,
//   "queue_stuck"         on every third pass in a row with more than 1000 lines and no fewer
//                         lines than the pass before,
//   "queue_overflow"      on every pass with more than 10000 lines,
//   "queue_stale"         on every pass whose oldest event is more than an hour old.
//
// Message (keys sorted by the channel's writer): "type" "metrics", "agent_id", "timestamp"
// (UTC, to the second), "queue_size" (lines), "queue_bytes", "oldest_event_age" (seconds),
// "upload_errors", "cpu_percent", "memory_mb".
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/files.h"
#include "telemetry/system_metrics.h"

namespace zarvo::telemetry {

struct QueueStats {
  std::int64_t lines = 0;    // non-blank lines
  std::int64_t bytes = 0;    // file size
  std::int64_t ageSec = 0;   // since the first non-blank line's "@timestamp"; 0 when unknown
};

// A line longer than this (its line feed included) ends the count: it and the lines after it
// are not counted.
inline constexpr std::size_t kQueueStatsMaxLineBytes = 65536;

// The figures of the queue file at path at time now, together with the unread rest of its work
// file (from the work file's resume offset on), whose events wait just the same. A file that
// cannot be examined gives zeros; one that cannot be opened gives only its size. Reads the files
// in pieces, never whole.
QueueStats getQueueStats(const std::string& path, WallTime now);

// getQueueStats for a caller that asks again and again: it remembers how many lines the start of
// each file holds, so that a reading counts only what was appended since the one before (a
// backlog of gigabytes was read whole at every pass). A file is taken for the one it counted
// while its identity (device and inode, or the Windows file id) is the same and its size has not
// shrunk below what was counted; anything else is counted anew, and a file with a line too long
// for the count is read as getQueueStats reads it.
// Thread-safety: one caller.
class QueueStatsReader {
 public:
  QueueStats read(const std::string& path, WallTime now);

  struct KnownFile {
    platform::FileIdentity identity;
    std::string head;         // the file's first bytes
    std::uint64_t end = 0;    // the end of its last counted line
    std::int64_t lines = 0;   // the non-blank lines before end
    bool asWhole = false;     // a line too long for the count: read whole every time
    std::vector<std::pair<std::uint64_t, std::int64_t>> marks;  // line starts, with the lines before them
  };

 private:
  std::map<std::string, KnownFile> known_;
};

struct MetricsLoopDeps {
  control::ControlChannel* channel = nullptr;
  Clock* clock = nullptr;
  std::string primaryQueue;
  // CPU and memory of the agent process; may take seconds.
  std::function<SystemMetrics()> systemMetrics;
  // The upload error count, incremented by the batch upload.
  const std::atomic<std::int64_t>* uploadErrors = nullptr;
  // reportAgentError (error type, message).
  std::function<void(const std::string&, const std::string&)> report;
  // METRICS_INTERVAL; zero or negative keeps the 10 s default.
  Duration interval = std::chrono::seconds(10);
};

// Thread-safety: one task.
class MetricsLoop {
 public:
  explicit MetricsLoop(MetricsLoopDeps deps);

  // Waits 2 s, then runs a pass at once and at every tick of a fixed-rate ticker, until ctx ends
  // (in the agent it never does: the task ends with the process).
  void metricsLoop(const Context& ctx, const std::string& agentId);
  // One pass: the send, a fresh queue reading, the stuck, overflow and stale checks.
  void pass(const std::string& agentId);
  // The channel's answer ("WebSocket not connected" while disconnected).
  Expected<void> sendMetrics(const std::string& agentId);

 private:
  MetricsLoopDeps d_;
  int sendFailures_ = 0;
  int stuckCount_ = 0;
  std::int64_t previousLines_ = 0;
  QueueStatsReader queueStats_;
};

}  // namespace zarvo::telemetry
