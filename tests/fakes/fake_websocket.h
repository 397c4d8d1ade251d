// A scripted WebSocket dialer and connection for the control channel's tests: each dial takes
// the next scripted outcome; a connection hands out pushed messages to read() and records what
// is written, pinged and set as the read deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/websocket.h"

namespace zarvo::testing {

// Thread-safety: any thread.
class FakeWebSocketConnection final : public platform::WebSocketConnection {
 public:
  Expected<void> writeText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error::unavailable("use of closed network connection"));
    written_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  Expected<void> ping(Duration writeLimit) override {
    std::lock_guard lock(mu_);
    pings_.push_back(writeLimit);
    return {};
  }
  Expected<std::string> read() override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
    if (!incoming_.empty()) {
      auto next = std::move(incoming_.front());
      incoming_.pop_front();
      if (!next) return fail(Error::unavailable("websocket: close 1006 (abnormal closure): unexpected EOF"));
      return *next;
    }
    return fail(Error::unavailable("use of closed network connection"));
  }
  void setReadDeadline(MonoTime deadline) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline);
  }
  void setPongHandler(std::function<void()> onPong) override {
    std::lock_guard lock(mu_);
    onPong_ = std::move(onPong);
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Scripting.
  void push(std::string message) {
    std::lock_guard lock(mu_);
    incoming_.emplace_back(std::move(message));
    cv_.notify_all();
  }
  // The next read fails as a broken connection would.
  void pushBreak() {
    std::lock_guard lock(mu_);
    incoming_.emplace_back(std::nullopt);
    cv_.notify_all();
  }
  void pong() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = onPong_;
    }
    if (fn) fn();
  }

  // Observation. The waits are bounded for real, so that a broken test fails instead of hanging.
  bool waitForReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reads_ >= n && incoming_.empty(); });  // real-time: test bound
  }
  bool waitForWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return written_.size() >= n; });  // real-time: test bound
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<Duration> pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }
  std::vector<MonoTime> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> incoming_;
  std::vector<std::string> written_;
  std::vector<Duration> pings_;
  std::vector<MonoTime> deadlines_;
  std::function<void()> onPong_;
  int reads_ = 0;
  bool closed_ = false;
};

// Thread-safety: any thread.
class FakeWebSocketDialer final : public platform::WebSocketDialer {
 public:
  // Queues a refusal with an HTTP status (0: no response).
  void refuse(int status, std::string text = "websocket: bad handshake") {
    std::lock_guard lock(mu_);
    script_.push_back(Outcome{nullptr, platform::WebSocketDialFailure{Error::unavailable(std::move(text)), status}});
  }
  // Queues a successful dial; the connection is returned for scripting.
  std::shared_ptr<FakeWebSocketConnection> accept() {
    auto c = std::make_shared<FakeWebSocketConnection>();
    std::lock_guard lock(mu_);
    script_.push_back(Outcome{c, std::nullopt});
    return c;
  }

  std::expected<std::unique_ptr<platform::WebSocketConnection>, platform::WebSocketDialFailure> dial(
      const Context&, const platform::WebSocketDialOptions& options) override {
    std::lock_guard lock(mu_);
    dials_.push_back(options);
    if (script_.empty()) {
      return std::unexpected(platform::WebSocketDialFailure{Error::unavailable("dial tcp: connection refused"), 0});
    }
    Outcome o = std::move(script_.front());
    script_.pop_front();
    if (o.failure) return std::unexpected(*o.failure);
    return std::unique_ptr<platform::WebSocketConnection>(new Forwarding(o.conn));
  }

  std::vector<platform::WebSocketDialOptions> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  // Hands the channel its own owner while the test keeps the scripted connection.
  class Forwarding final : public platform::WebSocketConnection {
   public:
    explicit Forwarding(std::shared_ptr<FakeWebSocketConnection> c) : c_(std::move(c)) {}
    Expected<void> writeText(std::string_view t) override { return c_->writeText(t); }
    Expected<void> ping(Duration d) override { return c_->ping(d); }
    Expected<std::string> read() override { return c_->read(); }
    void setReadDeadline(MonoTime t) override { c_->setReadDeadline(t); }
    void setPongHandler(std::function<void()> fn) override { c_->setPongHandler(std::move(fn)); }
    void close() override { c_->close(); }

   private:
    std::shared_ptr<FakeWebSocketConnection> c_;
  };
  struct Outcome {
    std::shared_ptr<FakeWebSocketConnection> conn;
    std::optional<platform::WebSocketDialFailure> failure;
  };
  mutable std::mutex mu_;
  std::deque<Outcome> script_;
  std::vector<platform::WebSocketDialOptions> dials_;
};

}  // namespace zarvo::testing
