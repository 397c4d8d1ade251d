// The queue flush worker: reads one work file as a stream, dead-letters malformed lines, uploads
// the valid ones in batches, and deletes the file once all of it is dealt with.
//
// Nothing read from a work file is lost: when a batch fails, that batch and every line not yet
// read go back to the end of the primary queue before the work file is deleted (the batches
// already accepted are not sent again); when they cannot be put back, the work file stays for
// the queue driver's leftover handling. A line over the line limit is dead-lettered, cut to the
// limit, and reading goes on. A malformed line whose dead letter cannot be written is not
// dropped: it is put back like a failed batch, together with the batch gathered so far and the
// unread rest, and the flush fails so that the pass backs off.
#pragma once

#include <cstdint>
#include <functional>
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
};

}  // namespace zarvo::pipeline
