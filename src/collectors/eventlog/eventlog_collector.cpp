#include "collectors/eventlog/eventlog_collector.h"

#include <algorithm>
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

std::map<std::string, LogIdentity> EventLogCollector::identitiesForTest() const {
  std::lock_guard lock(mu_);
  return identities_;
}

void EventLogCollector::pollAll(const Context& ctx) {
  for (const std::string& channel : cfg_.Channels) {
    if (ctx.cancelled()) return;
    pollChannel(channel);
  }
}

Expected<std::unique_ptr<ChannelReader>> EventLogCollector::openReader(const std::string& channel) {
  auto classic = api_.open(channel);
  if (classic) return newClassicReader(std::move(*classic), channel, cfg_.Dataset);
  if (!classic.error().isNotFound()) return fail(classic.error());
  auto modern = api_.openChannel(channel);
  if (modern) return newChannelReader(std::move(*modern), channel, cfg_.Dataset);
  return fail(modern.error());
}

void EventLogCollector::pollChannel(const std::string& channel) {
  // A name with a NUL cannot be passed to the API.
  if (channel.find('\0') != std::string::npos) return;
  ChannelProgress& progress = progress_[channel];
  std::unique_ptr<ChannelReader> fresh;
  ChannelReader* reader = progress.kept.get();
  if (reader == nullptr) {
    auto opened = openReader(channel);
    if (!opened) {
      plainlog::logf("eventlog: cannot open %s: %s", channel, opened.error().text());
      return;
    }
    fresh = std::move(*opened);
    reader = fresh.get();
  }
  const auto extent = reader->extent();
  if (!extent) {
    progress.kept.reset();
    return;
  }
  if (extent->count == 0) return;
  const std::uint64_t newest = extent->newest;
  const LogIdentity identity{extent->oldest, extent->creationStamp};

  std::uint64_t bookmark = 0;
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    const auto it = bookmarks_.find(channel);
    if (it == bookmarks_.end()) {
      // First sight: records already in the log are not read.
      bookmarks_[channel] = newest;
      identities_[channel] = identity;
      return;
    }
    bookmark = it->second;
    // A cleared log starts its numbering again. While it holds fewer records than the bookmark
    // that shows as a newest record below it; once it has refilled past the bookmark, only as an
    // oldest record that moved back or a log file made anew. Reading on from the bookmark would
    // then drop every record the refilled log holds up to it.
    cleared = bookmark > newest && extent->oldest > 0;
    if (const auto known = identities_.find(channel); known != identities_.end()) {
      cleared = cleared || extent->oldest < known->second.oldest ||
                (known->second.created && identity.created && *known->second.created != *identity.created);
    }
    identities_[channel] = identity;
    if (cleared) {
      bookmark = extent->oldest > 0 ? extent->oldest - 1 : 0;
      it->second = bookmark;
    }
  }
  if (cleared) {
    plainlog::logf("eventlog: %s was cleared; reading it again from record %d", channel, extent->oldest);
    // A scan kept open stands somewhere in the old log: this poll reads from the new bookmark.
    if (progress.kept) fresh = std::move(progress.kept);
    progress.stalledPolls = 0;
    progress.scanning = false;
  }
  if (bookmark >= newest) return;

  const std::uint64_t start = bookmark;
  bool seekFailed = false;
  bool sequential = progress.scanning;
  bool dropReader = false;
  std::size_t unreadable = 0;
  // A busy channel is drained within the poll, a bounded number of reads, so that a log that
  // writes faster than one buffer per poll does not wrap past unread records.
  for (int reads = 0; reads < kMaxReadsPerPoll && bookmark < newest; ++reads) {
    ChannelRead r = sequential ? reader->readOn(bookmark) : reader->readAfter(bookmark);
    if (r.outcome == ReadOutcome::SeekFailed) {
      // The bookmarked record may have been overwritten, and in a large classic log a seek to an
      // older record that is still there fails too (a known fault of the service): read on from
      // the oldest record and keep what lies past the bookmark, for the rest of this poll.
      seekFailed = true;
      sequential = true;
      r = reader->readOn(bookmark);
    }
    unreadable += r.unreadable;
    if (!r.lines.empty()) rt_.appendLines(r.lines);
    bookmark = std::max(bookmark, r.highest);
    if (r.outcome != ReadOutcome::Records) {
      dropReader = r.outcome == ReadOutcome::Failed;
      break;
    }
    if (!sequential && r.highest == 0) break;
  }
  if (bookmark > start) {
    std::lock_guard lock(mu_);
    bookmarks_[channel] = bookmark;
  }
  if (unreadable > 0 && !progress.unreadableLogged) {
    progress.unreadableLogged = true;
    plainlog::logf("eventlog: %s: %d events could not be read and were skipped", channel, unreadable);
  }

  // Seeks that keep failing without a record taken would hold the channel at its bookmark for
  // good. The channel is then scanned on from its oldest record with one reader kept open
  // between polls, so each poll goes on where the last one stopped; a kept reader that stops
  // finding records is replaced by a fresh scan.
  if (bookmark > start || bookmark >= newest) {
    progress.stalledPolls = 0;
  } else if (seekFailed || progress.scanning) {
    ++progress.stalledPolls;
  }
  if (progress.stalledPolls >= kSeekFailureLimit) {
    progress.stalledPolls = 0;
    if (!progress.scanning) {
      plainlog::logf("eventlog: %s: reading from record %d keeps failing; reading on from the oldest record", channel,
                     start + 1);
      progress.scanning = true;
      progress.kept = dropReader ? nullptr : std::move(fresh);
    } else {
      progress.kept.reset();
    }
  } else if (dropReader) {
    progress.kept.reset();
  } else if (progress.scanning && !progress.kept) {
    progress.kept = std::move(fresh);
  }
}

void EventLogCollector::loadBookmarks() {
  auto text = platform::readFile(bookmarkPath_);
  if (!text) return;
  std::optional<std::map<std::string, std::uint64_t>> loaded;
  std::map<std::string, LogIdentity> identities;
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
    // Identities only sharpen the clear check: a malformed one is left out, never the bookmarks.
    if (const auto logs = doc.find("logs"); logs != doc.end() && logs->is_object()) {
      for (const auto& [name, value] : logs->items()) {
        if (!value.is_object()) continue;
        const auto oldest = value.find("oldest");
        if (oldest == value.end() || !oldest->is_number_unsigned()) continue;
        LogIdentity id{oldest->get<std::uint64_t>(), std::nullopt};
        if (const auto created = value.find("created"); created != value.end() && created->is_number_unsigned()) {
          id.created = created->get<std::uint64_t>();
        }
        identities[name] = id;
      }
    }
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!loaded) return;
  std::lock_guard lock(mu_);
  bookmarks_ = std::move(*loaded);
  identities_.clear();
  for (auto& [name, id] : identities) {
    if (bookmarks_.contains(name)) identities_[name] = id;
  }
}

void EventLogCollector::saveBookmarks() {
  nlohmann::json doc;
  {
    std::lock_guard lock(mu_);
    doc["updated_at"] = formatRfc3339(rt_.clock->wallNow());
    doc["channels"] = nlohmann::json::object();
    for (const auto& [name, number] : bookmarks_) doc["channels"][name] = number;
    doc["logs"] = nlohmann::json::object();
    for (const auto& [name, id] : identities_) {
      nlohmann::json& entry = doc["logs"][name];
      entry["oldest"] = id.oldest;
      if (id.created) entry["created"] = *id.created;
    }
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
    if (clock.sleepUntil(ctx, std::min(nextPoll, nextSave)) == SleepResult::Cancelled) {
      // However the collector is stopped (its stop function or the agent's shutdown), the
      // records taken since the last save are not read again after a restart.
      saveBookmarks();
      return;
    }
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
