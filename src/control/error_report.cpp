/*
 * Posts agent error reports to the backend, with at most one attempt per rate-limit window.
 * reportAgentError takes the lock and hands off to reportLocked. reportLocked checks and stamps
 * the window, reads the agent id from its file, builds the JSON body and sends it with the current
 * key. Every failure ends in a log line and never reaches the caller.
 */
#include "control/error_report.h"

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace zarvo {

namespace {

constexpr Duration kReportInterval = std::chrono::seconds(60);
constexpr const char* kReportedAgentVersion = "1.0.0";

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void ErrorReporter::reportAgentError(const std::string& type, const std::string& message) {
  // Held across the whole exchange, so concurrent reports are serialised.
  mu_.lock();
  // The manual unlock and rethrow release the lock when reportLocked throws, so a throwing report
  // cannot leave later reporters blocked forever.
  try {
    reportLocked(type, message);
  } catch (...) {
    mu_.unlock();
    throw;
  }
  mu_.unlock();
}

void ErrorReporter::reportLocked(const std::string& type, const std::string& message) {
  const MonoTime now = d_.clock->monotonicNow();
  // The window is stamped before the id is read or anything is sent, so a report skipped for a
  // missing id still uses up the minute. Example: with attempts at 0 s and 59 s, the second one
  // returns here.
  if (last_ && now - *last_ < kReportInterval) return;
  last_ = now;

  auto idText = platform::readOwnFile(d_.agentIdFile);
  // A read marked untrusted is handled like a missing file, and nothing is sent.
  if (!idText || idText->untrusted) return;
  const std::string agentId(trimSpace(idText->text));
  if (agentId.empty()) return;

  nlohmann::json body = nlohmann::json::object();
  body["agent_id"] = agentId;
  body["agent_version"] = kReportedAgentVersion;
  body["error_message"] = message;
  body["error_type"] = type;
  body["hostname"] = d_.hostname ? d_.hostname() : std::string();
  body["timestamp"] = formatRfc3339(d_.clock->wallNow());

  platform::HttpRequest req;
  req.method = "POST";
  req.url = platform::backendBase(d_.apiUrl) + "/ingest/error";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"X-API-Key", d_.apiKey ? d_.apiKey->get() : std::string()});
  req.headers.push_back({"X-Agent-ID", agentId});
  auto text = toJson(body);
  if (!text) {
    plainlog::logf("failed to create error report request: %s", text.error().text());
    return;
  }
  req.body = std::move(*text);

  auto resp = d_.http->send(Context::background(), req);
  if (!resp) {
    // A request that could not even be built (a malformed API_URL) is not a send failure.
    if (resp.error().isInvalidArgument()) {
      plainlog::logf("failed to create error report request: %s", resp.error().text());
    } else {
      plainlog::logf("failed to send error report: %s", resp.error().text());
    }
    return;
  }
  // Only these three statuses count as success; any other status, including other 2xx codes, is
  // logged as a failure.
  if (resp->status == 200 || resp->status == 201 || resp->status == 204) {
    plainlog::debugf("Error report sent: %s - %s", type, message);
  } else {
    plainlog::logf("error report failed with status: %d", resp->status);
  }
}

}  // namespace zarvo
