// Batch upload: a batch of queue lines becomes one POST of a JSON array to the backend's ingest
// endpoint for this agent, through the process's upload breaker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "pipeline/breaker.h"
#include "platform/http.h"

namespace zarvo::pipeline {

// The host facts an upload adds to records that lack them.
struct UploadHostFacts {
  std::string hostname;
  std::string ip;
};

struct UploadDeps {
  platform::HttpClient* http = nullptr;  // the agent HTTP client
  std::string apiUrl;                    // API_URL
  Clock* clock = nullptr;
  CircuitBreaker* breaker = nullptr;
  SharedValue<std::string>* apiKey = nullptr;   // the current API key
  SharedValue<std::string>* agentId = nullptr;  // the current agent identifier
  std::string agentIdFile;                      // read when no identifier is current
  // The cached host facts; empty when they are not available.
  std::function<std::optional<UploadHostFacts>()> hostFacts;
  // writeDeadLetter of the queue files.
  std::function<Expected<void>(std::string_view line)> deadLetter;
  // The sent-events and failed-events windows, and the upload error count.
  std::function<void(std::int64_t)> addSent;
  std::function<void(std::int64_t)> addFailed;
  std::atomic<std::int64_t>* uploadErrors = nullptr;
};

// Thread-safety: any thread (the queue driver's task uploads one batch at a time).
class Uploader {
 public:
  explicit Uploader(UploadDeps deps);
  ~Uploader();

  // uploadLogs: through the breaker. On error the whole batch counts as failed: no batch is
  // ever half accepted.
  // linesChecked: every line already passed IsValidJSON (the flush worker's batches), so only
  // the stricter parse remains to be done here.
  Expected<void> uploadLogs(const Context& ctx, std::span<const std::string> lines, bool linesChecked = false);
  // uploadLogsToBackend: dead-letters malformed lines, enriches, sends with up to three
  // attempts (sleeping on the clock between them), records the outcome.
  Expected<void> uploadLogsToBackend(const Context& ctx, std::span<const std::string> lines,
                                     bool linesChecked = false);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> takeScratch();
  void returnScratch(std::unique_ptr<Scratch> s);

  UploadDeps d_;
  // The request and parse state of the last upload, reused by the next one: a fresh body
  // buffer per batch made the allocator hand its memory back to the system and fetch it again
  // for every batch. Concurrent uploads take a fresh one.
  std::mutex scratchMu_;
  std::unique_ptr<Scratch> scratch_;
};

// What follows an attempt's response, as a pure function of the status and Retry-After.
struct AttemptVerdict {
  enum class Next { Success, Retry, Stop } next;
  Duration wait{};  // before the retry
  std::string error;  // the last error's text, empty on success
  std::string log;    // the plain-log line, if any
};
AttemptVerdict classifyUploadResponse(int status, std::string_view retryAfter, std::string_view body, int attempt,
                                      int maxAttempts);

}  // namespace zarvo::pipeline
