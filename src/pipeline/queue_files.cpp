#include "pipeline/queue_files.h"

#include <fmt/printf.h>

#include <condition_variable>
#include <mutex>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/product.h"
#include "core/time_text.h"
#include "pipeline/json_checks.h"
#include "pipeline/line_text.h"
#include "pipeline/resume_offset.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::pipeline {

namespace {

constexpr std::size_t kCopyChunkBytes = 64 * 1024;

// Appends and renames of queue files meet here (see the header: a line written through a
// descriptor opened before the rename would land in the work file). Appends run side by side;
// a rename waits until the appends under way have closed their files, and appends that begin
// meanwhile wait for the rename, which is one system call.
// Thread-safety: any thread; guarded by mu_.
class RenameGate {
 public:
  void enterAppend() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !renaming_; });
    ++appending_;
  }
  void leaveAppend() {
    std::lock_guard lock(mu_);
    if (--appending_ == 0) cv_.notify_all();
  }
  void beginRename() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !renaming_; });
    renaming_ = true;
    cv_.wait(lock, [&] { return appending_ == 0; });
  }
  void endRename() {
    std::lock_guard lock(mu_);
    renaming_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int appending_ = 0;
  bool renaming_ = false;
};

RenameGate& renameGate() {
  static RenameGate gate;
  return gate;
}

// The docker queue lock, one for the process whatever the number of CollectorQueue objects.
Mutex& dockerQueueLock() {
  static Mutex mu;
  return mu;
}

// A queue file held open for appending while it lives, inside the rename gate.
// Thread-safety: one task.
class QueueAppender {
 public:
  QueueAppender() = default;
  QueueAppender(const QueueAppender&) = delete;
  QueueAppender& operator=(const QueueAppender&) = delete;
  ~QueueAppender() { (void)close(); }

  // Creates the folder, then opens the file.
  Expected<void> open(const std::string& path) {
    if (auto r = platform::makeDirs(platform::dirName(path)); !r) return r;
    renameGate().enterAppend();
    inGate_ = true;
    auto f = platform::AppendFile::open(path);
    if (!f) {
      (void)close();
      return fail(f.error());
    }
    file_.emplace(std::move(*f));
    return {};
  }

  // One write of data as it is.
  Expected<void> write(std::string_view data) { return file_->write(data); }

  // line plus "\n" in one write.
  Expected<void> writeLine(std::string_view line) {
    buf_.assign(line);
    buf_ += '\n';
    return file_->write(buf_);
  }

  Expected<void> close() {
    Expected<void> r;
    if (file_) {
      r = file_->close();
      file_.reset();
    }
    if (inGate_) {
      inGate_ = false;
      renameGate().leaveAppend();
    }
    return r;
  }

 private:
  std::optional<platform::AppendFile> file_;
  bool inGate_ = false;
  std::string buf_;
};

// Appends the lines of src (split at "\n", blank ones skipped) to primaryQueue, reading it in
// pieces.
Expected<void> requeueLines(platform::FileReader& src, const std::string& primaryQueue) {
  QueueAppender out;
  if (auto r = out.open(primaryQueue); !r) return r;
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf already searched for "\n"
  for (;;) {
    auto n = src.read(buf, kCopyChunkBytes);
    if (!n) return fail(n.error());
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      const std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (isBlank(line)) continue;
      if (auto w = out.writeLine(line); !w) return w;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (*n == 0) break;
  }
  if (!isBlank(buf)) {
    if (auto w = out.writeLine(buf); !w) return w;
  }
  (void)out.close();
  return {};
}

}  // namespace

std::vector<std::string> parseQueuePaths(std::string_view value, QueueSide side) {
  return zarvo::parseQueuePaths(
      value, side == QueueSide::Core ? product::kCoreQueueFallback : product::kCollectorQueueFallback);
}

std::string workFilePath(const std::string& queuePath) { return queuePath + ".work"; }

std::string deadLetterPath(const std::string& primaryQueue) {
  return platform::joinPath(platform::dirName(primaryQueue), "queue.bad.jsonl");
}

Expected<void> appendLinesToQueue(const std::string& primaryQueue, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  QueueAppender out;
  if (auto r = out.open(primaryQueue); !r) return r;
  for (const auto& line : lines) {
    if (isBlank(line)) continue;
    if (auto w = out.writeLine(line); !w) return w;
  }
  (void)out.close();  // as with every append here, the written lines count; a close error does not
  return {};
}

Expected<void> appendLineToDockerQueue(const std::string& dockerQueue, std::string_view line) {
  if (isBlank(line)) return {};
  std::lock_guard lock(dockerQueueLock());
  QueueAppender out;
  if (auto r = out.open(dockerQueue); !r) return r;
  return out.writeLine(line);
}

Expected<void> appendFileToQueue(const std::string& primaryQueue, const std::string& path) {
  auto src = platform::FileReader::open(path);
  if (!src) return fail(src.error());
  QueueAppender out;
  if (auto r = out.open(primaryQueue); !r) return r;
  std::string buf;
  for (;;) {
    const std::size_t before = buf.size();
    auto n = src->read(buf, kCopyChunkBytes);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Write up to the last line end; a line still being read waits for its end.
    const auto nl = buf.find_last_of('\n');
    if (nl == std::string::npos || nl < before) continue;
    if (auto w = out.write(std::string_view(buf).substr(0, nl + 1)); !w) return w;
    buf.erase(0, nl + 1);
  }
  if (!buf.empty()) {
    buf += '\n';
    if (auto w = out.write(buf); !w) return w;
  }
  (void)out.close();
  return {};
}

void LeftoverWarnings::warn(const std::string& workPath, const Error& why) {
  const MonoTime now = clock_.monotonicNow();
  auto it = lastWarned_.find(workPath);
  if (it != lastWarned_.end() && now - it->second < std::chrono::minutes(1)) return;
  lastWarned_[workPath] = now;
  plainlog::logf("WARNING: cannot queue leftover work file %s again: %s", workPath, why.text());
}

Expected<bool> removeIfSentInFull(const std::string& workPath, std::uint64_t size) {
  if (!sentInFull(workPath, size)) return false;
  if (auto r = platform::removeFile(workPath); !r && !r.error().isNotFound()) return fail(r.error());
  (void)removeResumeOffset(workPath);
  return true;
}

Expected<std::vector<std::string>> rotateAllQueues(const std::vector<std::string>& queuePaths,
                                                   const std::string& primaryQueue, LeftoverWarnings* warnings) {
  std::vector<std::string> work;
  auto stuck = [&](const std::string& workPath, const Error& why) {
    if (warnings != nullptr) warnings->warn(workPath, why);
  };
  for (const auto& path : queuePaths) {
    const std::string dir = platform::dirName(path);
    if (auto r = platform::makeDirs(dir); !r) return fail(r.error().wrap("mkdir " + dir));

    // The leftover first: beside an empty queue file it would otherwise wait for new events.
    const std::string workPath = workFilePath(path);
    auto leftover = platform::fileSize(workPath);
    if (!leftover) {
      stuck(workPath, leftover.error());  // cannot tell whether one is there: keep both as they are
      continue;
    }
    auto removed = *leftover ? removeIfSentInFull(workPath, **leftover) : Expected<bool>(false);
    if (!removed) {
      stuck(workPath, removed.error());
      continue;
    }
    if (*removed) {
      // Kept by its flush for late appends only, and none came: it went before the rename.
    } else if (*leftover) {
      // One with a resume offset is flushed where it is, from its offset, before its queue is
      // rotated again: nothing is copied and nothing accepted is sent again.
      auto resumable = hasResumeOffset(workPath);
      if (!resumable) {
        stuck(workPath, resumable.error());
        continue;
      }
      if (*resumable) {
        work.push_back(workPath);
        continue;
      }
      // The leftover's events are nowhere else: unless they are all queued again, the rename
      // below would overwrite them, so the path waits for a later pass. One that vanished since
      // it was looked up leaves nothing to overwrite.
      bool vanished = false;
      Expected<void> requeued = fail(Error::unavailable("not read"));
      {
        auto src = platform::FileReader::open(workPath);
        if (src) {
          requeued = requeueLines(*src, primaryQueue);
        } else {
          vanished = src.error().isNotFound();
          requeued = fail(src.error());
        }
      }
      if (!requeued && !vanished) {
        stuck(workPath, requeued.error());
        continue;
      }
      // Should the delete fail, the rename replaces a file whose lines are queued already.
      if (requeued) (void)platform::removeFile(workPath);
    }

    auto size = platform::fileSize(path);
    if (!size) return fail(size.error().wrap("stat " + path));
    if (!*size || **size == 0) continue;

    // An offset left from a finished work file must never apply to the new one.
    if (auto r = removeResumeOffset(workPath); !r) {
      stuck(workPath, r.error());
      continue;
    }
    renameGate().beginRename();
    auto renamed = platform::renameReplace(path, workPath);
    renameGate().endRename();
    if (!renamed) return fail(renamed.error().wrap("rename " + path));
    (void)platform::createIfMissing(path);
    // Should this fail, a failed flush copies the file back into the queue once, as before.
    (void)saveResumeOffset(workPath, 0);
    work.push_back(workPath);
  }
  return work;
}

Expected<void> writeDeadLetter(const std::string& primaryQueue, std::string_view line, WallTime now) {
  const std::string text = fmt::sprintf("{\"_error\":\"invalid_json\",\"_ts\":\"%s\",\"raw\":%s}\n",
                                        formatRfc3339(now), SafeJSONString(trimSpace(line)));
  auto f = platform::AppendFile::open(deadLetterPath(primaryQueue));
  if (!f) return fail(f.error());
  if (auto w = f->write(text); !w) return w;
  (void)f->close();
  return {};
}

FileQueueStore::FileQueueStore(const CoreSettings& settings, Clock& clock)
    : FileQueueStore(settings.queuePaths, settings.dockerQueue, clock) {}

FileQueueStore::FileQueueStore(std::vector<std::string> queuePaths, std::string dockerQueue, Clock& clock)
    : paths_(std::move(queuePaths)), docker_(std::move(dockerQueue)), clock_(clock) {
  if (paths_.empty()) paths_.emplace_back(product::kCoreQueueFallback);
}

Expected<void> FileQueueStore::renameQueueFile(const std::string& from, const std::string& to) {
  // The target is a work file: it starts with offset 0, never with one left from an older file.
  if (auto r = removeResumeOffset(to); !r) return r;
  renameGate().beginRename();
  auto renamed = platform::renameReplace(from, to);
  renameGate().endRename();
  if (renamed) (void)saveResumeOffset(to, 0);
  return renamed;
}

bool FileQueueStore::removeIfSentInFull(const std::string& workPath) {
  auto size = platform::fileSize(workPath);
  if (!size || !*size) return false;
  auto removed = pipeline::removeIfSentInFull(workPath, **size);
  return removed && *removed;
}

bool FileQueueStore::resumesInPlace(const std::string& workPath) const {
  auto has = hasResumeOffset(workPath);
  return has && *has;
}

Expected<std::vector<std::string>> FileQueueStore::rotateAllQueues() {
  return pipeline::rotateAllQueues(paths_, primaryQueue(), &leftoverWarnings_);
}

Expected<void> FileQueueStore::appendFileToQueue(const std::string& path) {
  return pipeline::appendFileToQueue(primaryQueue(), path);
}

Expected<void> FileQueueStore::appendLines(const std::vector<std::string>& lines) {
  return appendLinesToQueue(primaryQueue(), lines);
}

Expected<void> FileQueueStore::writeDeadLetter(std::string_view line) {
  return pipeline::writeDeadLetter(primaryQueue(), line, clock_.wallNow());
}

CollectorQueue::CollectorQueue(const CollectorSettings& settings)
    : CollectorQueue(settings.primaryQueue, settings.dockerQueue) {}

CollectorQueue::CollectorQueue(std::string primaryQueue, std::string dockerQueue)
    : primary_(std::move(primaryQueue)), docker_(std::move(dockerQueue)) {
  if (primary_.empty()) primary_ = product::kCollectorQueueFallback;
}

Expected<void> CollectorQueue::appendLinesToQueue(const std::vector<std::string>& lines) const {
  return pipeline::appendLinesToQueue(primary_, lines);
}

Expected<void> CollectorQueue::enqueue(const nlohmann::json& record) const {
  auto line = Marshal(record);
  return pipeline::appendLinesToQueue(primary_, {line ? *line : std::string()});
}

Expected<void> CollectorQueue::appendLineToDockerQueue(std::string_view line) const {
  return pipeline::appendLineToDockerQueue(docker_, line);
}

void CollectorQueue::enqueueJSON(const nlohmann::json& record) const {
  auto line = Marshal(record);
  if (!line) return;
  (void)pipeline::appendLineToDockerQueue(docker_, *line);
}

}  // namespace zarvo::pipeline
