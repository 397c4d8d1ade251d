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
  Expected<platform::HttpResponse> send(const Context&, const platform::HttpRequest& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (script_.empty()) return platform::HttpResponse{200, {}, "{}"};
    auto next = std::move(script_.front());
    script_.pop_front();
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
