// Error reports: failures the backend should hear about although the agent copes with them
// itself (a task's unexpected failure, a refused WebSocket handshake, a failed key rotation or
// update, a queue that does not drain).
//
// Exchange: POST <base>/ingest/error with "Content-Type: application/json", "X-API-Key" (the
// current key, sent even when empty) and "X-Agent-ID"; body a JSON object of texts with sorted
// keys: agent_id, agent_version (always "1.0.0"), error_message, error_type, hostname,
// timestamp (UTC, RFC 3339 to the second). 200, 201 and 204 are success.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/shared_value.h"
#include "platform/http.h"

namespace zarvo {

// The error types in use.
namespace error_types {
inline constexpr const char* kPanic = "panic";
inline constexpr const char* kWebSocketAuthFailed = "websocket_auth_failed";
inline constexpr const char* kApiKeyRotationFailed = "api_key_rotation_failed";
inline constexpr const char* kAutoUpdateFailed = "auto_update_failed";
inline constexpr const char* kMetricsSendFailed = "metrics_send_failed";
inline constexpr const char* kQueueStuck = "queue_stuck";
inline constexpr const char* kQueueOverflow = "queue_overflow";
inline constexpr const char* kQueueStale = "queue_stale";
}  // namespace error_types

struct ErrorReporterDeps {
  platform::HttpClient* http = nullptr;  // the agent HTTP client
  Clock* clock = nullptr;
  std::string apiUrl;       // API_URL
  std::string agentIdFile;  // read at each report
  SharedValue<std::string>* apiKey = nullptr;
  // The host name the operating system reports, empty when it cannot be had.
  std::function<std::string()> hostname;
};

// One per process.
// Thread-safety: any thread. Reports are serialised by the error-report lock, which is held
// across the whole exchange: a caller can wait up to the client's 15 s limit for another's
// report, and then normally finds the minute used.
class ErrorReporter {
 public:
  explicit ErrorReporter(ErrorReporterDeps deps) : d_(std::move(deps)) {}

  // Posts one report unless one was attempted less than 60 s ago (by the monotonic clock);
  // such a report is dropped without a line. The minute counts as used from the moment a report
  // is attempted, also when it is not sent (no agent id yet) or fails. Never fails its caller:
  // failures are logged ("failed to send error report: %v", "error report failed with status:
  // %d").
  void reportAgentError(const std::string& type, const std::string& message);

 private:
  void reportLocked(const std::string& type, const std::string& message) REQUIRES(mu_);

  ErrorReporterDeps d_;
  Mutex mu_;  // the error-report lock
  std::optional<MonoTime> last_ GUARDED_BY(mu_);
};

}  // namespace zarvo
