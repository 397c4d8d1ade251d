/*
 * Turns a batch of queue lines into one JSON array body and POSTs it to the backend. Each line is
 * checked and rewritten by appendEnrichedRecord with one shared Enrichment. A bad line is
 * dead-lettered and left out, and the request is sent up to kAttempts times.
 * classifyUploadResponse maps each HTTP status to success, retry or stop, with a wait; network
 * errors retry after their own linear wait. One Scratch, holding the request and the record parse
 * state, is cached on the Uploader under a mutex and lent to one call at a time.
 */
#include "pipeline/upload.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <limits>

#include "core/duration.h"
#include "core/log.h"
#include "core/time_text.h"
#include "pipeline/json_checks.h"
#include "pipeline/line_text.h"
#include "pipeline/record_writer.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace zarvo::pipeline {

namespace {

// Bounds network retries and status retries alike.
constexpr int kAttempts = 3;

// Retry-After in whole seconds, when it is a plain decimal integer above zero.
std::optional<std::int64_t> retryAfterSeconds(std::string_view v) {
  std::string_view digits = v;
  // A leading '+' is stripped here before from_chars sees the digits: "+30" gives 30, while "0",
  // "-5", "30s" or a date give nothing.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

AttemptVerdict classifyUploadResponse(int status, std::string_view retryAfter, std::string_view body, int k,
                                      int maxAttempts) {
  using Next = AttemptVerdict::Next;
  if (status >= 200 && status <= 299) return {Next::Success, {}, {}, {}};
  if (status == 429) {
    // Without a usable Retry-After the wait grows with the attempt: 5s, 10s, 15s. A value such as
    // "120" replaces it, capped at kMaxSecs.
    Duration wait = std::chrono::seconds(5) * k;
    if (auto secs = retryAfterSeconds(retryAfter)) {
      // Beyond this the wait could not be held in nanoseconds.
      constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      wait = std::chrono::seconds(std::min(*secs, kMaxSecs));
    }
    const std::string text = formatDuration(wait);
    // On the last attempt this is Stop, though the wait is still filled in.
    return {k < maxAttempts ? Next::Retry : Next::Stop, wait,
            fmt::format("rate limited by backend (429), retry in {} (attempt {}/{})", text, k, maxAttempts),
            fmt::format("Backend rate limit (429), waiting {} before retry", text)};
  }
  // Authentication failures stop at once and also carry a warning for the log.
  if (status == 401 || status == 403) {
    return {Next::Stop, {}, fmt::format("client error {} (not retrying): {}", status, body),
            fmt::format("WARNING: Authentication failed to backend (status {}). Check agent token", status)};
  }
  if (status >= 400 && status <= 499) {
    return {Next::Stop, {}, fmt::format("client error {} (not retrying): {}", status, body), {}};
  }
  // Every other status, including 5xx, waits 2s times the attempt (2s, then 4s). A log line is
  // given only when another attempt follows.
  const Duration wait = std::chrono::seconds(2) * k;
  return {k < maxAttempts ? Next::Retry : Next::Stop, wait,
          fmt::format("server error (attempt {}/{}): status={}", k, maxAttempts, status),
          k < maxAttempts ? fmt::format("Backend error {}, retrying in {}s", status, 2 * k) : std::string()};
}

struct Uploader::Scratch {
  platform::HttpRequest req;
  RecordScratch records;
};

Uploader::Uploader(UploadDeps deps) : d_(std::move(deps)) {}
Uploader::~Uploader() = default;

std::unique_ptr<Uploader::Scratch> Uploader::takeScratch() {
  {
    std::lock_guard lock(scratchMu_);
    // Takes the cached scratch and leaves the slot empty, so a concurrent call builds its own.
    if (scratch_) return std::move(scratch_);
  }
  return std::make_unique<Scratch>();
}

void Uploader::returnScratch(std::unique_ptr<Scratch> s) {
  std::lock_guard lock(scratchMu_);
  // Only one scratch is kept; one returned while the slot is full is destroyed.
  if (!scratch_) scratch_ = std::move(s);
}

Expected<void> Uploader::uploadLogs(const Context& ctx, std::span<const std::string> lines, bool linesChecked) {
  if (lines.empty()) return {};
  // An empty batch returns before the breaker, so it is never counted there.
  return d_.breaker->execute<void>([&] { return uploadLogsToBackend(ctx, lines, linesChecked); });
}

Expected<void> Uploader::uploadLogsToBackend(const Context& ctx, std::span<const std::string> lines,
                                             bool linesChecked) {
  if (lines.empty()) return {};
  // One time for the whole batch: every record lacking "@timestamp" gets the same value.
  const std::string batchTime = formatRfc3339(d_.clock->wallNow());
  Enrichment add;
  add.timestamp = batchTime;
  if (d_.hostFacts) {
    if (auto facts = d_.hostFacts()) {
      add.hostname = facts->hostname;
      add.ip = facts->ip;
    }
  }

  // The body is built once and re-sent by every attempt.
  std::unique_ptr<Scratch> scratch = takeScratch();
  // Gives the scratch back on every exit, the early returns included.
  struct GiveBack {
    Uploader& up;
    std::unique_ptr<Scratch>& s;
    ~GiveBack() { up.returnScratch(std::move(s)); }
  } giveBack{*this, scratch};
  platform::HttpRequest& req = scratch->req;
  std::string& body = req.body;
  body.clear();
  body.reserve(lines.size() * 256);
  body += '[';
  std::int64_t valid = 0, malformed = 0;
  for (const auto& raw : lines) {
    const std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    // The mark is taken before the comma, so resizing to it on a rejected line also removes that
    // comma.
    const std::size_t mark = body.size();
    if (valid > 0) body += ',';
    // With linesChecked the caller has already validated the lines, and only the rewrite can still
    // refuse one.
    if ((!linesChecked && !IsValidJSON(line)) || !appendEnrichedRecord(body, line, add, scratch->records)) {
      body.resize(mark);
      if (d_.deadLetter) {
        // A malformed line that is not in the dead-letter file must not be dropped: the batch
        // fails and stays in its work file for the next pass.
        if (auto dl = d_.deadLetter(line); !dl) return fail(dl.error().wrap("write dead letter"));
      }
      ++malformed;
      continue;
    }
    ++valid;
  }
  body += ']';
  if (malformed > 0) {
    plainlog::logf("uploadLogsToBackend: filtered %d malformed lines; sending %d valid", malformed, valid);
  }
  // A batch of only blank or malformed lines sends nothing and succeeds.
  if (valid == 0) return {};

  std::string agentId = d_.agentId ? d_.agentId->get() : std::string();
  if (agentId.empty() && !d_.agentIdFile.empty()) {
    auto text = platform::readOwnFile(d_.agentIdFile);
    // An agent id file that readOwnFile marks untrusted is ignored, as if there were none.
    if (text && !text->untrusted) agentId = std::string(trimSpace(text->text));
  }
  if (agentId.empty()) return fail(Error::unavailable("no agent id available for log upload"));
  const std::string apiKey = d_.apiKey ? d_.apiKey->get() : std::string();
  if (apiKey.empty()) return fail(Error::unavailable("no agent token available for log upload"));

  req.method = "POST";
  req.url = platform::backendBase(d_.apiUrl) + "/ingest/" + agentId + "/logs";
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", apiKey}, {"X-Agent-ID", agentId}};

  std::optional<Error> last;
  for (int k = 1; k <= kAttempts; ++k) {
    auto resp = d_.http->send(ctx, req);
    if (!resp) {
      // A request that cannot be built is returned at once: no retry, and no failure counters.
      if (resp.error().isInvalidArgument()) return fail(resp.error().wrap("failed to create request"));
      last = resp.error().wrap(fmt::format("network error (attempt {}/{})", k, kAttempts));
      if (k == kAttempts) break;
      // Network errors wait 2s, then 4s; a cancelled sleep ends the loop with last already set.
      if (d_.clock->sleepFor(ctx, std::chrono::seconds(2) * k) == SleepResult::Cancelled) break;
      continue;
    }
    const AttemptVerdict v =
        classifyUploadResponse(resp->status, resp->header("Retry-After"), resp->body, k, kAttempts);
    if (v.next == AttemptVerdict::Next::Success) {
      plainlog::debugf("uploadLogsToBackend: sent %d events to %s", valid, req.url);
      if (d_.addSent) d_.addSent(valid);
      return {};
    }
    if (!v.log.empty()) plainlog::write(v.log);
    last = Error::unavailable(v.error);
    if (v.next == AttemptVerdict::Next::Stop) break;
    if (d_.clock->sleepFor(ctx, v.wait) == SleepResult::Cancelled) break;
  }
  // Counted once per batch, after every attempt has failed or a wait was cancelled.
  if (d_.addFailed) d_.addFailed(valid);
  if (d_.uploadErrors) d_.uploadErrors->fetch_add(1);
  return fail(last.value_or(Error::cancelled()));
}

}  // namespace zarvo::pipeline
