// The queue flush worker: reads one work file as a stream, dead-letters malformed lines, uploads
// the valid ones in batches, and deletes the file once all of it is dealt with.
//
// Reading starts at the work file's resume offset (resume_offset.h) and the offset moves on after
// every accepted batch, so nothing read from a work file is lost or sent twice: when a batch
// fails, or a dead letter cannot be written, or reading fails, the work file stays where it is
// with its offset at the first line not dealt with, and the next pass resumes there. An outage
// therefore writes nothing in proportion to the backlog, and a kill resends at most the batch
// that was in flight. A line over the line limit is dead-lettered, cut to the limit, and reading
// goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pipeline/queue_files.h"

namespace zarvo::pipeline {

// Uploads one batch; every line of it has passed IsValidJSON.
using BatchUpload = std::function<Expected<void>(const Context& ctx, std::span<const std::string> batch)>;

// Thread-safety: one task (the queue driver's).
class QueueFlushWorker {
 public:
  QueueFlushWorker(FileQueueStore& queues, BatchUpload upload) : queues_(queues), upload_(std::move(upload)) {}

  // Flushes workPath; the flush name appears only in log lines. Success means the file was
  // dealt with and deleted; an error means the pass must back off.
  Expected<void> flush(const Context& ctx, const std::string& workPath, const std::string& flushName,
                       std::int64_t batchSize);

 private:
  FileQueueStore& queues_;
  BatchUpload upload_;
  std::set<std::string> badOffsetWarned_;  // work files whose unusable offset was reported
};

}  // namespace zarvo::pipeline
