// Process figures: the agent's CPU and memory use through /bin/ps, free disk space beside the
// primary queue through /bin/df, queue size, uptime, tasks and the event windows. All probes are
// best-effort: a missing or failing program or an unreadable output gives 0 for its figure.
// Each program run may take up to the execCmd limit (15 s).
//
// Where the host probe measures CPU, resident memory and free disk itself (Windows, which has
// neither /bin/ps nor /bin/df), its figures are used in place of the programs', so they are not
// 0 in every report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/build_info.h"
#include "platform/host.h"
#include "telemetry/exec_util.h"
#include "telemetry/sliding_window.h"

namespace zarvo::telemetry {

// A formatted scan of one decimal number: leading white space skipped, the number at the start
// taken, the rest ignored; an error when the text does not begin with one (or it is out of
// range).
Expected<double> parseFloat(std::string_view text);
Expected<std::int64_t> parseInt(std::string_view text);

struct SystemMetrics {
  std::int64_t memoryMb = 0;  // resident memory of the agent process, MiB (KiB / 1024, truncated)
  double cpuPercent = 0;      // CPU use of the agent process, percent
};

// The host probe's own figures where it has them; else ps -p <pid> -o %cpu and -o rss, with ps
// at psPath (empty: not run, always so on Windows, see platform::posixHostPaths).
SystemMetrics getSystemMetrics(const ExecCmdFn& execCmd, int processId, platform::HostProbe* host = nullptr,
                               const std::string& psPath = platform::posixHostPaths().ps);

// The figures of the heartbeat; the comments name their heartbeat keys.
struct ExtendedMetrics {
  std::int64_t uptimeSec = 0;       // "uptime": whole seconds since the process started
  std::int64_t activeMissions = 0;  // "active_missions"
  std::int64_t memoryMb = 0;        // "memory_mb"
  std::int64_t queueSizeBytes = 0;  // "queue_size": the configured queue files, each with its work file's unsent rest
  std::int64_t tasks = 0;           // "goroutines": live tasks, at least 1
  std::int64_t sentLastHour = 0;    // "logs_sent_1h"
  std::int64_t failedLastHour = 0;  // "errors_1h"
  double cpuPercent = 0;            // "cpu_percent"
  double diskFreeGb = 0;            // "disk_free_gb": space available beside the primary queue, GiB
};

// Where the extended metrics come from; the composition root fills it once.
struct MetricsSources {
  ExecCmdFn execCmd;
  // The programs execCmd runs when the host probe lacks a figure; empty: not run.
  std::string psPath = platform::posixHostPaths().ps;
  std::string dfPath = platform::posixHostPaths().df;
  int processId = 0;
  // Asked first for the process's CPU and memory and for free disk; may be null.
  platform::HostProbe* host = nullptr;
  // The configured queue paths; the first is the primary queue.
  std::vector<std::string> queuePaths;
  Clock* clock = nullptr;
  MonoTime startMono{};
  // The number of missions of the held mission configuration, read under its lock; 0 when none
  // is held. Empty: 0.
  std::function<std::int64_t()> activeMissions;
  const SlidingWindow* sent = nullptr;
  const SlidingWindow* failed = nullptr;
};

ExtendedMetrics collectExtendedMetrics(const MetricsSources& sources);

}  // namespace zarvo::telemetry
