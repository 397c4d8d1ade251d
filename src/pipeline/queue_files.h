// Queue files: the local buffer between the producers of event records and the upload.
//
// Format. A queue file is UTF-8 text holding one event record (a compact JSON object with flat
// dotted keys) per line, each line ending in a single "\n". Lines that are blank after trimming
// white space carry no record and every reader skips them. There is no header or trailer; the
// files are only ever appended to. Readers accept lines of at most 65,535 bytes before the newline.
//
// Paths. ZARVO_QUEUE is a comma-separated path list (pieces trimmed, empty ones dropped); each
// side falls back to its own single path when nothing remains. Its first path is the primary
// queue: every append goes there, except the Docker collectors', which go to the docker queue
// (ZARVO_DOCKER_QUEUE). The other paths are only rotated and flushed. The queue driver renames a
// queue file to its work file (the path plus ".work") and the flush worker uploads and deletes
// that. Malformed lines go to the dead-letter file "queue.bad.jsonl" beside the core's primary
// queue, one line each:
//   {"_error":"invalid_json","_ts":"<RFC 3339 UTC, seconds>","raw":<the line as a JSON string>}
//
// Appends. Each line goes out in one append-mode write, so concurrent appenders (any task, or
// another process) never interleave inside a line, and appenders never wait for each other. The
// docker append is further serialised by one process-wide lock. Directories are created 0755,
// files 0644.
//
// Renames. An appender that opened a queue file an instant before the queue driver renamed it
// would write into the work file, possibly after the flush worker had read it to the end and
// just before it deletes it, and the line would be lost. So in this process a rename of a queue
// file waits for the appends already under way, and holds back new ones only for the rename
// itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/run_loop.h"
#include "core/settings.h"

namespace zarvo::pipeline {

// The two readers of ZARVO_QUEUE, which differ only in their fallback path.
enum class QueueSide { Core, Collector };

// The longest line (before its newline) that queue readers accept.
inline constexpr std::size_t kMaxQueueLineBytes = 65535;

// ZARVO_QUEUE's text as a path list: split at ",", pieces trimmed, empty ones dropped, order
// kept; the side's fallback path alone when nothing remains.
std::vector<std::string> parseQueuePaths(std::string_view value, QueueSide side);

// queuePath + ".work".
std::string workFilePath(const std::string& queuePath);
// "queue.bad.jsonl" in the folder of the core's primary queue.
std::string deadLetterPath(const std::string& primaryQueue);

// The core and collector append: each line that is not blank goes unchanged plus "\n" to
// primaryQueue in one write. No lines: the disk is not touched. Creates the folder (0755) and
// the file (0644). Stops at the first failed write; the lines before it stay. Blocks only for
// the file calls (and, briefly, for a rename of the queue file under way).
Expected<void> appendLinesToQueue(const std::string& primaryQueue, const std::vector<std::string>& lines);

// The docker append: one line (skipped when blank) plus "\n" in one write, under the
// process-wide docker queue lock.
Expected<void> appendLineToDockerQueue(const std::string& dockerQueue, std::string_view line);

// Appends the bytes of the file at path to primaryQueue. The copy goes out in writes that end at
// line ends, so lines of other appenders never land inside a copied line; a last line without
// its newline gets one, so the next record appended cannot run into it.
Expected<void> appendFileToQueue(const std::string& primaryQueue, const std::string& path);

// Remembers when each leftover work file that cannot be queued again was last reported, so
// that one stuck leftover gives at most one warning a minute while its queue grows.
// Thread-safety: one task (the queue driver's).
class LeftoverWarnings {
 public:
  explicit LeftoverWarnings(const Clock& clock) : clock_(clock) {}
  // Logs "WARNING: cannot queue leftover work file %s again: %s" unless it did for this path
  // less than a minute ago.
  void warn(const std::string& workPath, const Error& why);

 private:
  const Clock& clock_;
  std::map<std::string, MonoTime> lastWarned_;
};

// Removes workPath, a work file of size bytes, with its side file when it was sent in full and
// kept only for late appends (resume_offset.h): true when removed, false when it is not one, an
// error when it cannot be removed.
Expected<bool> removeIfSentInFull(const std::string& workPath, std::uint64_t size);

// Renames every non-empty queue file of queuePaths to its work file and returns the work files
// of this call in path order. A work file left from an earlier pass with a resume offset
// (resume_offset.h) is returned as it is, so the flush resumes it, and its queue file waits for
// the next call: the older events go first; one whose offset is its end (sent in full, kept by
// its flush for late appends) is removed instead. A renamed work file gets offset 0 (a stale side
// file is removed before the rename). A leftover without an offset (also one beside an empty
// queue file, which would otherwise wait for new events for ever) is first appended line by
// line to primaryQueue and then deleted; when that cannot be done, the leftover is kept, a
// warning goes through warnings (when given), and its queue path is skipped for this call (its
// queue keeps growing and is rotated once the leftover is dealt with), so nothing is
// overwritten. Errors: "mkdir %s: ...", "stat %s: ...", "rename %s: ..."; work files made
// before the error stay on disk and are picked up as leftovers by a later call. Call from one
// task at a time (the queue driver's).
Expected<std::vector<std::string>> rotateAllQueues(const std::vector<std::string>& queuePaths,
                                                   const std::string& primaryQueue,
                                                   LeftoverWarnings* warnings = nullptr);

// Appends the dead-letter line for line (trimmed) with the time stamp now to the dead-letter
// file beside primaryQueue, in one write. The folder is not created here.
Expected<void> writeDeadLetter(const std::string& primaryQueue, std::string_view line, WallTime now);

// The core's queue files over the start-time settings: what the run loop drives and the flush
// worker writes back to.
// Thread-safety: any thread; rotateAllQueues from the queue driver's task only.
class FileQueueStore final : public QueueStore {
 public:
  FileQueueStore(const CoreSettings& settings, Clock& clock);
  FileQueueStore(std::vector<std::string> queuePaths, std::string dockerQueue, Clock& clock);

  std::vector<std::string> queuePaths() const override { return paths_; }
  std::string dockerQueuePath() const override { return docker_; }
  Expected<std::vector<std::string>> rotateAllQueues() override;
  Expected<void> appendFileToQueue(const std::string& path) override;
  Expected<void> appendLines(const std::vector<std::string>& lines) override;
  // Also gives the work file `to` offset 0, removing a stale side file first.
  Expected<void> renameQueueFile(const std::string& from, const std::string& to) override;
  bool resumesInPlace(const std::string& workPath) const override;
  bool removeIfSentInFull(const std::string& workPath) override;

  const std::string& primaryQueue() const { return paths_.front(); }
  // writeDeadLetter above, stamped with the clock's wall time.
  Expected<void> writeDeadLetter(std::string_view line);

 private:
  std::vector<std::string> paths_;  // never empty
  std::string docker_;
  Clock& clock_;
  LeftoverWarnings leftoverWarnings_{clock_};
};

// The collector side's appends, over its own start-time settings.
// Thread-safety: any thread.
class CollectorQueue {
 public:
  explicit CollectorQueue(const CollectorSettings& settings);
  CollectorQueue(std::string primaryQueue, std::string dockerQueue);

  // The collector append to the collector side's primary queue.
  Expected<void> appendLinesToQueue(const std::vector<std::string>& lines) const;
  // One record through the pooled writer into the primary queue. A record that cannot be
  // written becomes an empty line, which the append skips.
  Expected<void> enqueue(const nlohmann::json& record) const;

  Expected<void> appendLineToDockerQueue(std::string_view line) const;
  // One record through the pooled writer into the docker queue; errors are dropped.
  void enqueueJSON(const nlohmann::json& record) const;
  void dockerEnqueue(const nlohmann::json& record) const { enqueueJSON(record); }

  const std::string& primaryQueue() const { return primary_; }
  const std::string& dockerQueuePath() const { return docker_; }

 private:
  std::string primary_;
  std::string docker_;
};

}  // namespace zarvo::pipeline
