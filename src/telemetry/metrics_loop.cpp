#include "telemetry/metrics_loop.h"

#include <string_view>

#include "core/log.h"
#include "core/ticker.h"
#include "core/time_text.h"
#include "pipeline/queue_files.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"

namespace zarvo::telemetry {

namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

bool isBlank(std::string_view line) { return line.find_first_not_of(kBlank) == std::string_view::npos; }

// The "@timestamp" of a queue line, when it is a JSON object with an RFC 3339 text there.
std::optional<WallTime> lineTimestamp(std::string_view line) {
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("@timestamp");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return parseRfc3339(it->get_ref<const std::string&>());
}

}  // namespace

namespace {

// What getQueueStats gathers over the files it reads.
struct QueueScan {
  QueueStats st;
  std::optional<WallTime> oldest;
  bool sawFirst = false;
};

// Adds the queue file at path, from offset on, to scan. A file that cannot be examined adds
// nothing; one that cannot be opened adds only its bytes.
void scanQueueFile(const std::string& path, std::uint64_t offset, QueueScan& scan) {
  auto size = platform::fileSize(path);
  if (!size || !*size) return;
  if (offset > **size) offset = 0;  // not this file's offset: all of it waits
  scan.st.bytes += static_cast<std::int64_t>(**size - offset);
  auto reader = platform::FileReader::open(path);
  if (!reader) return;
  if (offset > 0 && !reader->seekTo(offset)) return;

  auto countLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) return;
    if (!scan.sawFirst) {
      scan.sawFirst = true;
      scan.oldest = lineTimestamp(line);
    }
    ++scan.st.lines;
  };

  // buf holds the unread rest of the file's current piece; pos is where the current line
  // starts and searched how far it is known to hold no line feed.
  std::string buf;
  std::size_t pos = 0;
  std::size_t searched = 0;
  for (;;) {
    const auto lf = buf.find('\n', searched);
    if (lf != std::string::npos) {
      // A line must fit the reader's buffer together with its line feed.
      if (lf - pos + 1 > kQueueStatsMaxLineBytes) break;
      countLine(std::string_view(buf).substr(pos, lf - pos));
      pos = searched = lf + 1;
      continue;
    }
    if (buf.size() - pos >= kQueueStatsMaxLineBytes) break;
    buf.erase(0, pos);
    pos = 0;
    searched = buf.size();
    auto n = reader->read(buf, 64 * 1024);
    if (!n || *n == 0) {
      if (!buf.empty()) countLine(buf);
      break;
    }
  }
}

}  // namespace

QueueStats getQueueStats(const std::string& path, WallTime now) {
  QueueScan scan;
  // The unread rest of the primary queue's work file waits too: a failed flush leaves it there
  // instead of copying it back into the queue. It is older, so it comes first.
  const std::string work = pipeline::workFilePath(path);
  scanQueueFile(work, pipeline::recordedResumeOffset(work), scan);
  scanQueueFile(path, 0, scan);
  if (scan.oldest) scan.st.ageSec = std::chrono::duration_cast<std::chrono::seconds>(now - *scan.oldest).count();
  return scan.st;
}

MetricsLoop::MetricsLoop(MetricsLoopDeps deps) : d_(std::move(deps)) {
  if (d_.interval <= Duration::zero()) d_.interval = std::chrono::seconds(10);
}

void MetricsLoop::metricsLoop(const Context& ctx, const std::string& agentId) {
  if (d_.clock->sleepFor(ctx, std::chrono::seconds(2)) == SleepResult::Cancelled) return;
  FixedRateTicker ticker(*d_.clock, d_.interval);
  do {
    pass(agentId);
  } while (ticker.wait(ctx));
}

void MetricsLoop::pass(const std::string& agentId) {
  if (auto r = sendMetrics(agentId); !r) {
    plainlog::logf("metrics send error: %s", r.error().text());
    if (++sendFailures_ > 4) {
      if (d_.report) d_.report("metrics_send_failed", fmt::sprintf("Failed to send metrics %d times: %s", sendFailures_, r.error().text()));
      sendFailures_ = 0;
    }
  } else {
    sendFailures_ = 0;
  }

  const QueueStats st = getQueueStats(d_.primaryQueue, d_.clock->wallNow());
  if (st.lines <= 1000 || st.lines < previousLines_) {
    stuckCount_ = 0;
  } else if (++stuckCount_ > 2) {
    if (d_.report) {
      d_.report("queue_stuck",
                fmt::sprintf("Queue not processing: size=%d bytes=%d age=%ds", st.lines, st.bytes, st.ageSec));
    }
    stuckCount_ = 0;
  }
  if (st.lines > 10000 && d_.report) {
    d_.report("queue_overflow", fmt::sprintf("Queue overflow: size=%d bytes=%d", st.lines, st.bytes));
  }
  if (st.ageSec > 3600 && d_.report) {
    d_.report("queue_stale", fmt::sprintf("Queue has stale events: oldest=%ds", st.ageSec));
  }
  previousLines_ = st.lines;
}

Expected<void> MetricsLoop::sendMetrics(const std::string& agentId) {
  const QueueStats st = getQueueStats(d_.primaryQueue, d_.clock->wallNow());
  const SystemMetrics sys = d_.systemMetrics ? d_.systemMetrics() : SystemMetrics{};
  const std::int64_t uploadErrors = d_.uploadErrors ? d_.uploadErrors->load() : 0;
  const nlohmann::json msg{
      {"type", "metrics"},
      {"agent_id", agentId},
      {"timestamp", formatRfc3339(d_.clock->wallNow())},
      {"queue_size", st.lines},
      {"queue_bytes", st.bytes},
      {"oldest_event_age", st.ageSec},
      {"upload_errors", uploadErrors},
      {"cpu_percent", sys.cpuPercent},
      {"memory_mb", sys.memoryMb},
  };
  plainlog::debugf("sending metrics via WebSocket: queue=%d bytes=%d cpu=%.1f%% mem=%dMB", st.lines, st.bytes,
                   sys.cpuPercent, sys.memoryMb);
  return d_.channel->sendWebSocketMessage(msg);
}

}  // namespace zarvo::telemetry
