#include "collectors/eventlog/eventlog_collector.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "collectors/eventlog/eventlog_record.h"
#include "core/duration.h"
#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kReadBufferBytes = 65536;
constexpr Duration kSaveInterval = 30s;
constexpr Duration kStopWait = 5s;

std::string joinChannels(const std::vector<std::string>& channels) {
  std::string out;
  for (const auto& c : channels) {
    if (!out.empty()) out.push_back(',');
    out += c;
  }
  return out;
}

}  // namespace

EventLogCollector::EventLogCollector(EventLogConfig cfg, std::string bookmarkPath, platform::EventLogApi& api,
                                     CollectorRuntime rt)
    : cfg_(std::move(cfg)), bookmarkPath_(std::move(bookmarkPath)), api_(api), rt_(std::move(rt)) {}

std::map<std::string, std::uint64_t> EventLogCollector::bookmarksForTest() const {
  std::lock_guard lock(mu_);
  return bookmarks_;
}

void EventLogCollector::pollAll(const Context& ctx) {
  for (const std::string& channel : cfg_.Channels) {
    if (ctx.cancelled()) return;
    pollChannel(channel);
  }
}

void EventLogCollector::pollChannel(const std::string& channel) {
  // A name with a NUL cannot be passed to the API.
  if (channel.find('\0') != std::string::npos) return;
  auto opened = api_.open(channel);
  if (!opened) {
    plainlog::logf("eventlog: cannot open %s: %s", channel, opened.error().text());
    return;
  }
  platform::EventLogChannel& log = **opened;
  const auto count = log.recordCount();
  const auto oldest = log.oldestRecord();
  if (!count || !oldest || *count == 0) return;
  const std::uint64_t newest = static_cast<std::uint32_t>(*oldest + *count - 1);

  std::uint64_t bookmark = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = bookmarks_.find(channel);
    if (it == bookmarks_.end()) {
      // First sight: records already in the log are not read.
      bookmarks_[channel] = newest;
      return;
    }
    bookmark = it->second;
  }
  if (bookmark == newest) return;
  if (bookmark > newest && *oldest > 0) {
    // The numbering restarted (the log was cleared): everything now in the log is new. Waiting
    // for the numbers to pass the old bookmark would drop every record until then.
    bookmark = *oldest - 1;
  }

  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  std::uint64_t highest = 0;
  // A busy channel is drained within the poll, a bounded number of reads, so that a log that
  // writes faster than one buffer per poll does not wrap past unread records.
  for (int reads = 0; reads < kMaxReadsPerPoll && bookmark < newest; ++reads) {
    const auto offset = static_cast<std::uint32_t>(bookmark + 1);
    auto r = log.read(platform::EventLogReadMode::SeekForwards, offset, buffer);
    if (!r.ok()) {
      bool retried = false;
      if (r.bytesNeeded > 0) {
        buffer.assign(r.bytesNeeded, 0);
        r = log.read(platform::EventLogReadMode::SeekForwards, offset, buffer);
        retried = true;
      }
      // The bookmarked record may have been overwritten, where a seek read fails: read on from
      // the oldest record and keep what lies past the bookmark.
      if (!retried || !r.ok()) r = log.read(platform::EventLogReadMode::SequentialForwards, 0, buffer);
      if (!r.ok()) break;
    }
    std::vector<std::string> lines;
    std::uint64_t taken = 0;
    walkEventLogBuffer(buffer.data(), std::min(r.bytesRead, buffer.size()), [&](const EventLogRecord& rec) {
      if (rec.recordNumber <= bookmark) return;
      std::string line;
      appendEventLogLine(line, rec, channel, cfg_.Dataset);
      lines.push_back(std::move(line));
      taken = std::max<std::uint64_t>(taken, rec.recordNumber);
    });
    if (!lines.empty()) rt_.appendLines(lines);
    if (taken == 0) break;
    highest = std::max(highest, taken);
    bookmark = taken;
  }
  if (highest != 0) {
    std::lock_guard lock(mu_);
    bookmarks_[channel] = highest;
  }
}

void EventLogCollector::loadBookmarks() {
  auto text = platform::readFile(bookmarkPath_);
  if (!text) return;
  std::optional<std::map<std::string, std::uint64_t>> loaded;
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return;
    if (const auto at = doc.find("updated_at"); at != doc.end() && !at->is_string() && !at->is_null()) return;
    const auto it = doc.find("channels");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return;
      loaded.emplace();
      for (const auto& [name, value] : it->items()) {
        if (!value.is_number_unsigned()) return;  // not a record number: not our document
        (*loaded)[name] = value.get<std::uint64_t>();
      }
    }
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!loaded) return;
  std::lock_guard lock(mu_);
  bookmarks_ = std::move(*loaded);
}

void EventLogCollector::saveBookmarks() {
  nlohmann::json doc;
  {
    std::lock_guard lock(mu_);
    doc["updated_at"] = formatRfc3339(rt_.clock->wallNow());
    doc["channels"] = nlohmann::json::object();
    for (const auto& [name, number] : bookmarks_) doc["channels"][name] = number;
  }
  auto text = toJson(doc);
  if (!text) return;
  (void)platform::makeDirs(platform::dirName(bookmarkPath_));
  // A crash in the middle of a save must not leave a torn file, which the next start would read
  // as no bookmarks and skip everything since: the new file replaces the old in one rename.
  const std::string tmp = bookmarkPath_ + ".tmp";
  if (platform::writeFile(tmp, *text)) {
    if (!platform::renameReplace(tmp, bookmarkPath_)) (void)platform::removeFile(tmp);
  }
}

void EventLogCollector::run(const Context& ctx) {
  Clock& clock = *rt_.clock;
  const MonoTime origin = clock.monotonicNow();
  MonoTime nextPoll = origin + cfg_.PollInterval;
  MonoTime nextSave = origin + kSaveInterval;
  pollAll(ctx);
  // Two fixed-rate tickers; ticks missed while a poll or save ran beyond one are dropped.
  auto advance = [](MonoTime& next, Duration period, MonoTime now) {
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  };
  for (;;) {
    if (clock.sleepUntil(ctx, std::min(nextPoll, nextSave)) == SleepResult::Cancelled) return;
    const MonoTime now = clock.monotonicNow();
    if (now >= nextSave) {
      saveBookmarks();
      advance(nextSave, kSaveInterval, now);
    }
    if (now >= nextPoll) {
      pollAll(ctx);
      advance(nextPoll, cfg_.PollInterval, now);
    }
  }
}

std::string eventLogBookmarkPath() {
  return platform::joinPath(Getenv("ZARVO_DATA_DIR", platform::defaultDataDir()), kBookmarkFileName);
}

Expected<StopFunction> StartEventLogCollector(const Context& ctx, EventLogConfig cfg, std::shared_ptr<platform::EventLogApi> api,
                                              CollectorRuntime rt, std::string bookmarkPath) {
  if (cfg.Channels.empty()) cfg.Channels = {"Security", "System", "Application"};
  if (cfg.PollInterval <= Duration::zero()) cfg.PollInterval = 10s;
  if (cfg.Dataset.empty()) cfg.Dataset = "winlog";
  auto collector = std::make_shared<EventLogCollector>(cfg, std::move(bookmarkPath), *api, rt);
  collector->loadBookmarks();
  const Context child = Context::withCancel(ctx);
  plainlog::logf("eventlog collector starting channels=%s dataset=%s interval=%s", joinChannels(cfg.Channels),
                 cfg.Dataset, formatDuration(cfg.PollInterval));
  auto done = std::make_shared<TaskDone>();
  rt.tasks->spawn("eventlog collector", [collector, api, child, done] {
    const TaskDoneGuard guard(*done);
    collector->run(child);
  });
  return StopFunction([collector, child, done, clock = rt.clock] {
    child.cancel();
    done->waitAtMost(*clock, kStopWait);
    collector->saveBookmarks();
  });
}

}  // namespace zarvo::collectors
