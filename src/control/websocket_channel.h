// The WebSocket control channel: the connection loop (websocketLoop) with its ping task and pong
// handler, the dispatcher of incoming messages, and the one send operation every writer uses.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/channel_ports.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "core/task.h"
#include "platform/websocket.h"

namespace zarvo::control {

inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration kPingPeriod = std::chrono::seconds(30);
inline constexpr Duration kPingWriteLimit = std::chrono::seconds(10);
inline constexpr Duration kReadDeadline = std::chrono::seconds(90);
inline constexpr Duration kFirstReconnectWait = std::chrono::seconds(5);
inline constexpr Duration kReconnectWaitCap = std::chrono::seconds(300);
// Largest incoming message; a larger one ends the connection like any read failure.
inline constexpr std::size_t kReadLimitBytes = 4 * 1024 * 1024;
// Deepest nesting of objects and arrays an incoming message may have. The backend's documents
// nest a handful of levels; a deeper message is dropped before anything walks it.
inline constexpr std::size_t kMaxMessageDepth = 64;

// Why an incoming message is dropped without ending the connection, or nullopt when it may be
// decoded: bytes that are not UTF-8, or nesting deeper than kMaxMessageDepth.
std::optional<std::string> refusedMessageReason(std::string_view text);

// The channel's base URL: API_URL without trailing "/", its first "https://" turned into
// "wss://", then its first "http://" into "ws://", without a final "/api/v1" (case-sensitive);
// wsBaseUrl verbatim instead when it is not empty.
std::string webSocketBaseUrl(std::string_view apiUrl, std::string_view wsBaseUrl);
// base + "/ws/agents/" + agentId.
std::string webSocketUrl(std::string_view apiUrl, std::string_view wsBaseUrl, std::string_view agentId);

// The reconnection waits: 5 s, doubled after each failed attempt while below 300 s; after an
// established connection ends the wait is 5 s and the next failure waits 10 s.
class ReconnectWait {
 public:
  Duration current() const { return wait_; }
  void afterFailedDial() {
    if (wait_ < kReconnectWaitCap) wait_ *= 2;
  }
  void afterConnectionEnd() { wait_ = 2 * kFirstReconnectWait; }

 private:
  Duration wait_ = kFirstReconnectWait;
};

// A JSON value in its default text form, as playbook variables take it: text unchanged, true or
// false, numbers in the shortest form that reads back the same (exponent form below 1e-4 and
// from 1e+06 on: 5, 1.5, 1e+06, 1e-05), null as "<nil>", lists as "[a b]" and objects as
// "map[k:v]" with their members in key order.
std::string valueText(const nlohmann::json& v);

// An incoming message's envelope: the first JSON value of the text (anything after it ignored),
// null read as the empty object, any other non-object refused with the decoder's text.
Expected<nlohmann::json> decodeChannelMessage(std::string_view text);

struct WebSocketChannelDeps {
  Clock* clock = nullptr;
  platform::WebSocketDialer* dialer = nullptr;
  SharedValue<std::string>* apiKey = nullptr;
  // The current agent identifier, for "auto_update_status" and the messages of other writers.
  SharedValue<std::string>* agentId = nullptr;
  std::string apiUrl;
  std::string wsBaseUrl;  // ZARVO_WS_BASE_URL
  // loadAgentToken: the key from the key file (or its fallbacks).
  std::function<std::string()> loadAgentToken;
  // syncAgentConfig with the supervisor's reconcile step.
  std::function<Expected<void>()> syncAgentConfig;
  std::function<bool()> isRemoteCommandsEnabled;
  std::function<void(const std::string& type, const std::string& message)> reportAgentError;
  ChannelActions* actions = nullptr;
  RemoteWork* remote = nullptr;
};

// Thread-safety: websocketLoop on one task; the ControlChannel operations from any thread. The
// write lock (writeMu_) guards every write to any connection and the current connection.
class WebSocketChannel final : public ControlChannel {
 public:
  explicit WebSocketChannel(WebSocketChannelDeps deps);
  ~WebSocketChannel() override;

  // websocketLoop: connects, reads and dispatches, and reconnects after each failure, until ctx
  // is cancelled (the agent never cancels it; tests do).
  void websocketLoop(const Context& ctx, const std::string& agentId);

  // The update and key rotation handlers, which send through this channel; set before
  // websocketLoop starts.
  void setActions(ChannelActions* actions) { d_.actions = actions; }

  Expected<void> sendWebSocketMessage(const nlohmann::json& message) override;
  void closeCurrentConnection() override;
  Expected<void> sendAgentStatus(const std::string& agentId, const std::string& status, const std::string& message);

 private:
  using Connection = std::shared_ptr<platform::WebSocketConnection>;

  // Writes one text on conn under the write lock.
  Expected<void> writeOn(const Connection& conn, std::string_view text);
  void dispatch(const Connection& conn, const nlohmann::json& message);
  void onRemoteCommand(const Connection& conn, const nlohmann::json& message);
  void onRunPlaybook(const Connection& conn, const nlohmann::json& message);
  void onAutoUpdate(const nlohmann::json& message);
  void onKeyRotation(const nlohmann::json& message);
  // The key for the handshake, refreshed from the key file while it is an enrollment token.
  std::string handshakeKey();
  // Runs one connection until it ends.
  void serve(const Context& ctx, const Connection& conn, const std::string& agentId);

  WebSocketChannelDeps d_;
  std::mutex writeMu_;
  Connection current_;  // guarded by writeMu_
  // Tasks of long work (remote commands, playbooks, updates) and the ping tasks; declared last
  // so that they end before the channel's state goes.
  TaskRunner work_;
};

}  // namespace zarvo::control
