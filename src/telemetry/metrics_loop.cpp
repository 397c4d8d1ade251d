#include "telemetry/metrics_loop.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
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

namespace {

constexpr std::size_t kHeadBytes = 256;                // a file's first bytes, kept to know it again
constexpr std::uint64_t kMarkEvery = 8 * 1024 * 1024;  // bytes between two remembered line starts
constexpr std::size_t kPiece = 256 * 1024;

// The first non-blank byte of a line decides most lines.
bool blankLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.empty() || (kBlank.find(line[0]) != std::string_view::npos && isBlank(line));
}

struct Counted {
  std::int64_t lines = 0;  // non-blank lines ended by a line feed
  std::uint64_t end = 0;   // just past the last such line feed
  bool tooLong = false;    // stopped at a line too long for the count
  bool failed = false;     // a read failed
};

// Counts the lines ended by a line feed in [from, to) of the file, from a line start; each line
// start a whole kMarkEvery past the last mark is handed to mark(offset, lines before it).
template <typename Mark>
Counted countLines(platform::FileReader& reader, std::uint64_t from, std::uint64_t to, std::int64_t linesBefore,
                   std::uint64_t lastMark, Mark mark) {
  Counted c;
  c.end = from;
  if (from >= to) return c;
  if (!reader.seekTo(from)) {
    c.failed = true;
    return c;
  }
  std::string buf;
  std::uint64_t bufStart = from;  // the file offset of buf[0]
  std::uint64_t pos = from;       // read as far as here
  while (pos < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - pos));
    auto n = reader.read(buf, want);
    if (!n) {
      c.failed = true;
      return c;
    }
    if (*n == 0) break;  // shorter than it was: counted as far as it goes
    pos += *n;
    std::size_t at = static_cast<std::size_t>(c.end - bufStart);
    for (;;) {
      const void* lf = std::memchr(buf.data() + at, '\n', buf.size() - at);
      if (lf == nullptr) break;
      const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      if (i - at + 1 > kQueueStatsMaxLineBytes) {
        c.tooLong = true;
        return c;
      }
      if (!blankLine(std::string_view(buf).substr(at, i - at))) ++c.lines;
      at = i + 1;
      c.end = bufStart + at;
      if (c.end >= lastMark + kMarkEvery && c.end < to) {
        lastMark = c.end;
        mark(c.end, linesBefore + c.lines);
      }
    }
    if (buf.size() - at >= kQueueStatsMaxLineBytes) {
      c.tooLong = true;
      return c;
    }
    buf.erase(0, at);
    bufStart += at;
  }
  return c;
}

// The first non-blank line from offset on (a line start), as countLine meets it: not past a line
// too long for the count, nor past the file's end at size.
std::optional<std::string> firstLine(platform::FileReader& reader, std::uint64_t offset, std::uint64_t size) {
  if (!reader.seekTo(offset)) return std::nullopt;
  std::string buf;
  std::size_t at = 0;
  std::uint64_t pos = offset;
  while (pos < size) {
    auto n = reader.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size - pos)));
    if (!n || *n == 0) break;
    pos += *n;
    for (;;) {
      const auto lf = buf.find('\n', at);
      if (lf == std::string::npos) break;
      if (lf - at + 1 > kQueueStatsMaxLineBytes) return std::nullopt;
      std::string_view line = std::string_view(buf).substr(at, lf - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!isBlank(line)) return std::string(line);
      at = lf + 1;
    }
    if (buf.size() - at >= kQueueStatsMaxLineBytes) return std::nullopt;
    buf.erase(0, at);
    at = 0;
  }
  std::string_view tail(buf);
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  if (!isBlank(tail)) return std::string(tail);
  return std::nullopt;
}

}  // namespace

QueueStats QueueStatsReader::read(const std::string& path, WallTime now) {
  QueueScan scan;
  auto add = [&](const std::string& file, std::uint64_t offset) {
    auto size = platform::fileSize(file);
    if (!size || !*size) {
      known_.erase(file);
      return;
    }
    // The plain reading, for whatever the remembered counts do not cover.
    auto readWhole = [&] { scanQueueFile(file, offset, scan); };
    const std::uint64_t total = **size;
    if (offset > total) offset = 0;
    auto reader = platform::FileReader::open(file);
    if (!reader) return readWhole();

    // The file is known by its identity; its first bytes only back that up where a file system
    // hands a freed inode number out again without a birth time to tell the files apart.
    auto identity = reader->identity();
    if (!identity) return readWhole();
    std::string head;
    if (!reader->read(head, static_cast<std::size_t>(std::min<std::uint64_t>(kHeadBytes, total)))) return readWhole();
    KnownFile& k = known_[file];
    if (k.identity != *identity || total < k.end || head.size() < k.head.size() ||
        head.compare(0, k.head.size(), k.head) != 0) {
      k = KnownFile{};
    }
    k.identity = *identity;
    k.head = head;
    if (k.marks.empty()) k.marks.emplace_back(0, 0);
    if (k.asWhole) return readWhole();

    const Counted more = countLines(*reader, k.end, total, k.lines, k.marks.back().first,
                                    [&](std::uint64_t at, std::int64_t before) { k.marks.emplace_back(at, before); });
    if (more.failed) return readWhole();
    if (more.tooLong) {
      k.asWhole = true;
      return readWhole();
    }
    k.lines += more.lines;
    k.end = more.end;

    // The lines before offset: from the last remembered line start before it. An offset that is
    // not a line start, or is past the last line feed, is read the plain way.
    std::int64_t before = 0;
    if (offset > 0) {
      if (offset > k.end) return readWhole();
      std::string prev;
      if (!reader->seekTo(offset - 1) || !reader->read(prev, 1) || prev != "\n") return readWhole();
      auto m = std::upper_bound(k.marks.begin(), k.marks.end(), std::make_pair(offset, std::int64_t{INT64_MAX}));
      --m;
      // This count adds no marks: they are taken as the file is counted forward.
      const Counted upTo = countLines(*reader, m->first, offset, m->second, UINT64_MAX / 2, [](std::uint64_t, std::int64_t) {});
      if (upTo.failed || upTo.tooLong) return readWhole();
      before = m->second + upTo.lines;
    }
    // The last line, when no line feed ends it yet.
    std::int64_t tail = 0;
    if (total > k.end) {
      if (total - k.end >= kQueueStatsMaxLineBytes) return readWhole();
      std::string rest;
      if (!reader->seekTo(k.end) || !reader->read(rest, static_cast<std::size_t>(total - k.end))) return readWhole();
      if (!blankLine(rest)) tail = 1;
    }
    const std::int64_t lines = k.lines - before + tail;
    scan.st.bytes += static_cast<std::int64_t>(total - offset);
    if (lines > 0 && !scan.sawFirst) {
      scan.sawFirst = true;
      if (auto first = firstLine(*reader, offset, total)) scan.oldest = lineTimestamp(*first);
    }
    scan.st.lines += lines;
  };
  const std::string work = pipeline::workFilePath(path);
  add(work, pipeline::recordedResumeOffset(work));
  add(path, 0);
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

  const QueueStats st = queueStats_.read(d_.primaryQueue, d_.clock->wallNow());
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
  const QueueStats st = queueStats_.read(d_.primaryQueue, d_.clock->wallNow());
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
