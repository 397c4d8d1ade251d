// The event log collector: polls classic event log channels, turns each new record into an
// event record line for the primary queue, and keeps a bookmark (the last record number taken)
// per channel in eventlog_bookmarks.json in the data folder.
//
// Bookmark file: {"channels":{"<channel>":<record number>,...},"updated_at":"<RFC 3339, UTC>"},
// written at most every 30 s and once at stop, through a temporary file renamed over the old one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/collector_runtime.h"
#include "collectors/windows_config.h"
#include "core/error.h"
#include "platform/eventlog.h"

namespace zarvo::collectors {

inline constexpr const char* kBookmarkFileName = "eventlog_bookmarks.json";
// The most reads one poll makes of one channel while records remain.
inline constexpr int kMaxReadsPerPoll = 32;

// Thread-safety: any thread; `mu_` guards the bookmarks (the loop's task and the stop
// function's final save both reach them).
class EventLogCollector {
 public:
  EventLogCollector(EventLogConfig cfg, std::string bookmarkPath, platform::EventLogApi& api, CollectorRuntime rt);

  // Polls every channel in order, stopping early when ctx has ended.
  void pollAll(const Context& ctx);
  void pollChannel(const std::string& channel);
  void loadBookmarks();
  void saveBookmarks();
  // The poll ticker, the 30 s save ticker, until ctx ends.
  void run(const Context& ctx);

  std::map<std::string, std::uint64_t> bookmarksForTest() const;
  const EventLogConfig& config() const { return cfg_; }

 private:
  const EventLogConfig cfg_;
  const std::string bookmarkPath_;
  platform::EventLogApi& api_;
  CollectorRuntime rt_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> bookmarks_;  // guarded by mu_
};

// The bookmark file's path: ZARVO_DATA_DIR (or this build's data folder) joined with the name.
std::string eventLogBookmarkPath();

// Applies the defaults, loads the bookmarks, logs the start line and starts the loop's task on
// a child of ctx. The stop function cancels it, waits up to 5 s for the task, then saves the
// bookmarks once more. `api` must outlive the task.
Expected<StopFunction> StartEventLogCollector(const Context& ctx, EventLogConfig cfg, std::shared_ptr<platform::EventLogApi> api,
                                              CollectorRuntime rt, std::string bookmarkPath);

}  // namespace zarvo::collectors
