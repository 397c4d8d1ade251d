// The event log collector: polls event log channels, turns each new record into an event
// record line for the primary queue, and keeps a bookmark (the number of the last record taken)
// per channel in eventlog_bookmarks.json in the data folder.
//
// A channel that is a classic log (a key of its name under the EventLog service's registry key)
// is read through the classic API; any other channel that the Windows Event Log API knows
// (Microsoft-Windows-Sysmon/Operational, ...) through that API, with its record ids as
// bookmarks. A missing channel is logged on every poll and read once it exists.
//
// Bookmark file: {"channels":{"<channel>":<record number>,...},"updated_at":"<RFC 3339, UTC>",
// "logs":{"<channel>":{"oldest":<number>,"created":<stamp>},...}}, written at most every 30 s,
// when the loop ends and once at stop, through a temporary file renamed over the old one. "logs"
// remembers each log's oldest record and creation stamp, so that a log cleared while the agent
// was down is still seen as cleared at the next start; a reader that does not know it ignores it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/collector_runtime.h"
#include "collectors/eventlog/channel_reader.h"
#include "collectors/windows_config.h"
#include "core/error.h"
#include "platform/eventlog.h"

namespace zarvo::collectors {

inline constexpr const char* kBookmarkFileName = "eventlog_bookmarks.json";
// The most reads one poll makes of one channel while records remain.
inline constexpr int kMaxReadsPerPoll = 32;
// Polls in a row in which reading from the bookmark failed and nothing was taken, before the
// channel is read on from its oldest record instead.
inline constexpr int kSeekFailureLimit = 3;

// What the collector remembers of a log to tell a clear from ordinary growth.
struct LogIdentity {
  std::uint64_t oldest = 0;
  std::optional<std::uint64_t> created;
  bool operator==(const LogIdentity&) const = default;
};

// Thread-safety: `mu_` guards the bookmarks and log identities (the loop's task and the stop
// function's final save both reach them); polls run on the loop's task only.
class EventLogCollector {
 public:
  EventLogCollector(EventLogConfig cfg, std::string bookmarkPath, platform::EventLogApi& api, CollectorRuntime rt);

  // Polls every channel in order, stopping early when ctx has ended.
  void pollAll(const Context& ctx);
  void pollChannel(const std::string& channel);
  void loadBookmarks();
  void saveBookmarks();
  // The poll ticker, the 30 s save ticker, until ctx ends; then a last save.
  void run(const Context& ctx);

  std::map<std::string, std::uint64_t> bookmarksForTest() const;
  std::map<std::string, LogIdentity> identitiesForTest() const;
  const EventLogConfig& config() const { return cfg_; }

 private:
  // The loop's own view of a channel between polls.
  struct ChannelProgress {
    int stalledPolls = 0;
    bool scanning = false;                // read on sequentially, no longer from the bookmark
    std::unique_ptr<ChannelReader> kept;  // the scan's reader, kept open between polls
    bool unreadableLogged = false;
  };

  // The classic log of that name, else the Event Log API's channel.
  Expected<std::unique_ptr<ChannelReader>> openReader(const std::string& channel);

  const EventLogConfig cfg_;
  const std::string bookmarkPath_;
  platform::EventLogApi& api_;
  CollectorRuntime rt_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> bookmarks_;    // guarded by mu_
  std::map<std::string, LogIdentity> identities_;     // guarded by mu_
  std::map<std::string, ChannelProgress> progress_;  // the loop's task only
};

// The bookmark file's path: ZARVO_DATA_DIR (or this build's data folder) joined with the name.
std::string eventLogBookmarkPath();

// Applies the defaults, loads the bookmarks, logs the start line and starts the loop's task on
// a child of ctx. The stop function cancels it, waits up to 5 s for the task, then saves the
// bookmarks once more. `api` must outlive the task.
Expected<StopFunction> StartEventLogCollector(const Context& ctx, EventLogConfig cfg, std::shared_ptr<platform::EventLogApi> api,
                                              CollectorRuntime rt, std::string bookmarkPath);

}  // namespace zarvo::collectors
