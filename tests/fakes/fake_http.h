// A scriptable HTTP client: queued responses or errors, every request recorded.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace zarvo::testing {

// Thread-safety: any thread.
class FakeHttpClient final : public platform::HttpClient {
 public:
  // The scripted body obeys the request's limit and sink as the real client's would.
  Expected<platform::HttpResponse> send(const Context&, const platform::HttpRequest& req) override {
    // With nothing scripted, each request gets status 200 with body "{}".
    Expected<platform::HttpResponse> next = platform::HttpResponse{200, {}, "{}"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    // A scripted error returns before any body rule is applied.
    if (!next) return next;
    // A maxBodyBytes of 0 means the default limit; with a limit of 4 a body "abcdef" becomes
    // "abcd" under truncateBody, otherwise the call fails as unavailable.
    const std::uint64_t limit = req.maxBodyBytes ? req.maxBodyBytes : platform::kDefaultMaxResponseBodyBytes;
    if (next->body.size() > limit) {
      if (!req.truncateBody) {
        return std::unexpected(Error::unavailable("response body larger than " + std::to_string(limit) + " bytes"));
      }
      next->body.resize(static_cast<std::size_t>(limit));
    }
    // The sink gets the status and the possibly cut body, and the response returned afterwards has
    // an empty body; a sink error becomes the call's error.
    if (req.bodySink) {
      if (auto r = req.bodySink(next->status, next->body); !r) return std::unexpected(r.error());
      next->body.clear();
    }
    return next;
  }
  void respond(int status, std::string body = {}, std::vector<platform::HttpHeader> headers = {}) {
    std::lock_guard lock(mu_);
    script_.push_back(platform::HttpResponse{status, std::move(headers), std::move(body)});
  }
  void failWith(Error e) {
    std::lock_guard lock(mu_);
    script_.push_back(std::unexpected<Error>(std::move(e)));
  }
  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Expected<platform::HttpResponse>> script_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace zarvo::testing
