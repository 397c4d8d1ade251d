/*
 * Runs the agent's WebSocket control channel. websocketLoop builds the channel URL from the API
 * URL, dials with the agent key in its headers, and then hands each connection to serve. serve
 * reads messages, drops refused ones, decodes the envelope and passes it to dispatch, which routes
 * it by its "type". Remote commands, playbooks, updates and the per-connection ping loop run as
 * tasks on work_. Every write, from those tasks, the ping loop or sendWebSocketMessage, takes
 * writeMu_, which also guards current_; once serve clears current_, senders fail as unavailable
 * until the next dial succeeds.
 */
#include "control/websocket_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/duration.h"
#include "core/json_guard.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/product.h"
#include "core/time_text.h"

namespace zarvo::control {

namespace {

using nlohmann::json;

// The shortest digits of x that read back the same, in the form that Go's %v gives.
std::string numberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // Zero is settled here so the digit handling below never sees it; a negative zero keeps its sign
  // as "-0".
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  // With no precision given, scientific to_chars yields the fewest digits that read back to the
  // same double, e.g. 123.45 gives "1.2345e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e(+|-)XX
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // atoi reads the exponent after 'e' together with its sign, so "e-04" gives -4.
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string out = negative ? "-" : "";
  // Exponent form outside [-4, 6): 1500000 has digits "15" and exp 6, and becomes "1.5e+06".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // Pads the exponent to at least two digits, so 0.00001 prints as "1e-05".
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  // A small fraction such as 0.00012 has digits "12" and exp -4; with three zeros after "0." it
  // becomes "0.00012".
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto intDigits = static_cast<std::size_t>(exp + 1);
  // Whole numbers whose digits end before the decimal point are padded with zeros: 100000 has
  // digits "1" and exp 5, giving "1" plus five zeros.
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
  // Otherwise the point splits the digits after exp+1 of them: "12345" with exp 2 gives "123.45".
  return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

std::string errorLine(const Error& e) { return e.text(); }

json statusMessage(const std::string& agentId, const std::string& status, const std::string& message,
                   WallTime now) {
  return json{{"type", "status"},
              {"agent_id", agentId},
              {"status", status},
              {"message", message},
              {"timestamp", formatRfc3339(now)}};
}

// Returns null both for a non-object and for a missing member, so callers can chain lookups
// without their own type checks.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const json* dataObject(const json& message) {
  const json* d = member(message, "data");
  return d && d->is_object() ? d : nullptr;
}

// The default is returned when the member is missing or of another JSON type; numberOr reads
// integers as double so that "%.0f" can print them.
std::string textOr(const json* v, std::string def = {}) { return v && v->is_string() ? v->get<std::string>() : def; }
double numberOr(const json* v, double def = 0) { return v && v->is_number() ? v->get<double>() : def; }

}  // namespace

std::string webSocketBaseUrl(std::string_view apiUrl, std::string_view wsBaseUrl) {
  if (!wsBaseUrl.empty()) return std::string(wsBaseUrl);
  std::string base(apiUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto p = base.find("https://"); p != std::string::npos) base.replace(p, 8, "wss://");
  if (auto p = base.find("http://"); p != std::string::npos) base.replace(p, 7, "ws://");
  if (base.size() >= 7 && base.ends_with("/api/v1")) base.resize(base.size() - 7);
  return base;
}

std::string webSocketUrl(std::string_view apiUrl, std::string_view wsBaseUrl, std::string_view agentId) {
  return fmt::format("{}/ws/agents/{}", webSocketBaseUrl(apiUrl, wsBaseUrl), agentId);
}

std::optional<std::string> refusedMessageReason(std::string_view text) {
  // UTF-8 is checked first, so the depth scan only walks valid text.
  if (!isValidUtf8(text)) return std::string("not valid UTF-8");
  if (jsonNestedDeeperThan(text, kMaxMessageDepth)) {
    return fmt::format("nested deeper than {} levels", kMaxMessageDepth);
  }
  return std::nullopt;
}

Expected<json> decodeChannelMessage(std::string_view text) {
  std::istringstream in{std::string(text)};
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    return fail(Error::invalidArgument(e.what()));
  }
  // A null document becomes an empty object, so dispatch logs it as a message without type instead
  // of the connection ending.
  if (v.is_null()) return json::object();
  if (!v.is_object()) {
    // Any other non-object fails, and serve ends the connection on that failure; the text names
    // the value's JSON type, such as array.
    return fail(Error::invalidArgument(
        fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", v.type_name())));
  }
  return v;
}

std::string valueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every number goes through double, so the integer 5 prints as "5" and 1500000 as "1.5e+06".
      return numberText(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += " ";
        out += valueText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json keeps object members in a sorted map, so they come out in key order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + valueText(it.value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

WebSocketChannel::WebSocketChannel(WebSocketChannelDeps deps) : d_(std::move(deps)) {}

// Waits for every spawned task before the members they use (d_, writeMu_, current_) are destroyed.
WebSocketChannel::~WebSocketChannel() { work_.joinAll(); }

Expected<void> WebSocketChannel::sendWebSocketMessage(const json& message) {
  // Encodes before taking the lock so that other writers do not wait on serialization; a missing
  // connection is reported ahead of an encoding error.
  auto text = toJson(message);
  std::lock_guard lock(writeMu_);
  if (!current_) return fail(Error::unavailable("WebSocket not connected"));
  if (!text) return fail(text.error().wrap("failed to send WebSocket message"));
  *text += "\n";
  if (auto r = current_->writeText(*text); !r) return fail(r.error().wrap("failed to send WebSocket message"));
  return {};
}

// Closes the same connection object serve reads from, so its read ends and websocketLoop waits and
// redials.
void WebSocketChannel::closeCurrentConnection() {
  std::lock_guard lock(writeMu_);
  if (!current_) return;
  current_->close();
  current_.reset();
}

Expected<void> WebSocketChannel::sendAgentStatus(const std::string& agentId, const std::string& status,
                                                 const std::string& message) {
  json msg = statusMessage(agentId, status, message, d_.clock->wallNow());
  plainlog::debugf("Status update: %s - %s", status, message);
  return sendWebSocketMessage(msg);
}

Expected<void> WebSocketChannel::writeOn(const Connection& conn, std::string_view text) {
  std::lock_guard lock(writeMu_);
  // Writes to the connection the request came on, even if a later connection has since become
  // current_; this uses the same lock as every other write.
  return conn->writeText(text);
}

std::string WebSocketChannel::handshakeKey() {
  std::string k = d_.apiKey->get();
  // An empty key or an enrollment token is swapped for the key loaded from file, but only when
  // that key is non-empty and not itself a token; storing it in apiKey lets later readers see it.
  if (k.empty() || k.starts_with(product::kEnrollmentTokenPrefix)) {
    std::string loaded = d_.loadAgentToken ? d_.loadAgentToken() : std::string();
    if (!loaded.empty() && !loaded.starts_with(product::kEnrollmentTokenPrefix)) {
      d_.apiKey->set(loaded);
      k = loaded;
    }
  }
  return k;
}

void WebSocketChannel::websocketLoop(const Context& ctx, const std::string& agentId) {
  Clock& clock = *d_.clock;
  plainlog::logf("INFO: websocketLoop() started for agent %s", agentId);
  ReconnectWait wait;
  while (!ctx.cancelled()) {
    plainlog::logf("WebSocket: connecting to backend for agent %s", agentId);
    const std::string url = webSocketUrl(d_.apiUrl, d_.wsBaseUrl, agentId);
    plainlog::logf("INFO: WebSocket URL: %s", url);
    // Only the key's length is logged.
    if (const std::string current = d_.apiKey->get(); !current.empty()) {
      plainlog::logf("INFO: WebSocket authentication with API key (%d characters)", current.size());
    } else {
      plainlog::write("WARNING: No API key available for WebSocket authentication");
    }
    plainlog::logf("WebSocket: connecting to %s", url);
    if (auto ok = platform::checkWebSocketUrl(url); !ok) {
      plainlog::logf("WebSocket: invalid URL %s: %s", url, ok.error().text());
      // An invalid URL retries after the current wait without doubling it.
      if (clock.sleepFor(ctx, wait.current()) == SleepResult::Cancelled) return;
      continue;
    }
    // The key is refreshed on each attempt and sent in both the Authorization and X-API-Key
    // headers.
    const std::string key = handshakeKey();
    platform::WebSocketDialOptions o;
    o.url = url;
    o.headers = {{"X-Agent-ID", agentId}, {"Authorization", "Bearer " + key}, {"X-API-Key", key}};
    o.handshakeTimeout = kHandshakeTimeout;
    o.readLimit = kReadLimitBytes;
    plainlog::write("WebSocket: DEBUG - using X-API-Key + Authorization header authentication");
    auto dialed = d_.dialer->dial(ctx, o);
    if (!dialed) {
      const auto& f = dialed.error();
      const std::string retry = formatDuration(wait.current());
      if (f.status != 0) {
        plainlog::logf("WebSocket: connection failed: %s (status %d, retry in %s)", f.error.text(), f.status, retry);
        // On 401 or 403 the failure is also reported through reportAgentError, when one is set.
        if (f.status == 401 || f.status == 403) {
          plainlog::write("WebSocket: authentication failed - check AGENT_TOKEN");
          if (d_.reportAgentError) {
            d_.reportAgentError("websocket_auth_failed", fmt::sprintf("Authentication failed with status %d", f.status));
          }
        }
      } else {
        plainlog::logf("WebSocket: connection failed: %s (retry in %s)", f.error.text(), retry);
      }
      if (clock.sleepFor(ctx, wait.current()) == SleepResult::Cancelled) return;
      // Failed dials wait 5, 10, 20, 40, 80, 160 and then 320 s for every later failure.
      wait.afterFailedDial();
      continue;
    }
    plainlog::write("WebSocket: connected successfully");
    Connection conn(std::move(*dialed));
    {
      std::lock_guard lock(writeMu_);
      // current_ is published before the "connected" status is sent, so sendWebSocketMessage can
      // find it.
      current_ = conn;
    }
    if (auto r = sendAgentStatus(agentId, "connected", "WebSocket connection established"); !r) {
      plainlog::logf("WebSocket: failed to send initial status: %s", r.error().text());
    }
    serve(ctx, conn, agentId);
    plainlog::logf("WebSocket: disconnected, reconnecting in %s", formatDuration(kFirstReconnectWait));
    // After a connection ends, the first redial comes after a fixed 5 s, whatever the backoff
    // reached before.
    if (clock.sleepFor(ctx, kFirstReconnectWait) == SleepResult::Cancelled) return;
    wait.afterConnectionEnd();
  }
}

void WebSocketChannel::serve(const Context& ctx, const Connection& conn, const std::string& agentId) {
  (void)agentId;
  Clock& clock = *d_.clock;
  // A child context lets the ping task end with this connection (cancelled at the end of serve) or
  // with the agent.
  const Context pingCtx = Context::withCancel(ctx);
  work_.spawn("websocket-ping", [this, pingCtx, &clock] {
    // Pings current_ rather than conn under the write lock, since a ping is a write; while
    // current_ is empty the tick is skipped.
    while (clock.sleepFor(pingCtx, kPingPeriod) == SleepResult::Elapsed) {
      std::lock_guard lock(writeMu_);
      if (!current_) continue;
      if (auto r = current_->ping(kPingWriteLimit); !r) plainlog::logf("WebSocket: ping failed: %s", r.error().text());
    }
  });
  // A read must arrive within 90 s; each pong pushes the deadline out, so a peer answering pings
  // every 30 s keeps the connection.
  conn->setReadDeadline(clock.monotonicNow() + kReadDeadline);
  // A weak pointer keeps the handler stored in the connection from holding the connection alive.
  std::weak_ptr<platform::WebSocketConnection> weak = conn;
  conn->setPongHandler([weak, &clock] {
    plainlog::debugf("WebSocket: pong received");
    if (auto c = weak.lock()) c->setReadDeadline(clock.monotonicNow() + kReadDeadline);
  });
  // Stopping the agent ends a blocked read at once.
  auto stopRead = ctx.onCancel([conn] { conn->close(); });
  // A read failure or an undecodable envelope ends the connection; a refused message only skips to
  // the next read.
  while (true) {
    auto text = conn->read();
    if (!text) {
      plainlog::logf("WebSocket: read error: %s", text.error().text());
      break;
    }
    // A hostile or broken message is dropped; the backend may still send good ones.
    if (auto refused = refusedMessageReason(*text)) {
      plainlog::logf("WebSocket: dropped a message of %d bytes: %s", text->size(), *refused);
      continue;
    }
    auto message = decodeChannelMessage(*text);
    if (!message) {
      plainlog::logf("WebSocket: read error: %s", message.error().text());
      break;
    }
    dispatch(conn, *message);
  }
  // The cancel hook is dropped before the close, so a later cancellation does not touch this
  // connection.
  stopRead.reset();
  conn->close();
  {
    std::lock_guard lock(writeMu_);
    // current_ may already have been cleared by closeCurrentConnection.
    if (current_) {
      current_->close();
      current_.reset();
    }
  }
  // The ping task is stopped last; until then it finds current_ empty and skips.
  pingCtx.cancel();
}

void WebSocketChannel::dispatch(const Connection& conn, const json& message) {
  const json* type = member(message, "type");
  if (!type || !type->is_string()) {
    plainlog::logf("WebSocket: received message without type: %s", valueText(message));
    return;
  }
  const std::string t = type->get<std::string>();
  plainlog::logf("WebSocket: received message type=%s", t);
  if (t == "config_updated") {
    plainlog::write("WebSocket: config update notification received, syncing...");
    // The sync runs on the read task, so no messages are read until it finishes; without a sync
    // function the update counts as successful.
    auto r = d_.syncAgentConfig ? d_.syncAgentConfig() : Expected<void>{};
    if (!r) {
      plainlog::logf("WebSocket: config sync failed: %s", r.error().text());
    } else {
      plainlog::write("WebSocket: config synced successfully");
    }
  } else if (t == "remote_command") {
    plainlog::write("WebSocket: remote command received");
    onRemoteCommand(conn, message);
  } else if (t == "run_playbook") {
    plainlog::write("WebSocket: run playbook received");
    onRunPlaybook(conn, message);
  } else if (t == "cancel_playbook") {
    plainlog::write("WebSocket: cancel playbook received");
    const json* data = dataObject(message);
    // A missing or non-string execution_id is ignored without a log line.
    const json* id = data ? member(*data, "execution_id") : nullptr;
    if (id && id->is_string()) {
      const std::string executionId = id->get<std::string>();
      const bool cancelled = d_.remote->cancelPlaybook(executionId);
      plainlog::logf("WebSocket: cancel playbook %s: %s", executionId, cancelled ? "true" : "false");
    }
  } else if (t == "auto_update") {
    plainlog::write("WebSocket: auto-update command received");
    onAutoUpdate(message);
  } else if (t == "api_key_rotation") {
    plainlog::write("WebSocket: API key rotation received");
    onKeyRotation(message);
  } else if (t == "api_key_expiration_warning") {
    plainlog::write("WebSocket: API key expiration warning received");
    if (const json* data = dataObject(message)) {
      // Missing members print as 0 days and an empty date.
      plainlog::logf("WARNING: API key expires in %.0f days (%s) - will be rotated automatically",
                     numberOr(member(*data, "days_remaining")), textOr(member(*data, "expires_at")));
    }
  } else {
    plainlog::logf("WebSocket: unknown message type: %s", t);
  }
}

void WebSocketChannel::onRemoteCommand(const Connection& conn, const json& message) {
  // A missing gate function counts as disabled; the refusal is sent on the connection the command
  // came on.
  if (!d_.isRemoteCommandsEnabled || !d_.isRemoteCommandsEnabled()) {
    plainlog::write("WebSocket: remote commands not enabled, ignoring");
    (void)writeOn(conn,
                  "{\"data\":{\"error\":\"remote commands not enabled by mission config\"},"
                  "\"type\":\"remote_command_response\"}\n");
    return;
  }
  const json* data = dataObject(message);
  // A command without a data object gets no response.
  if (!data) return;
  // The request is copied into the task so reading goes on meanwhile; when the runner returns an
  // error, nothing is sent.
  work_.spawn("remote-command", [this, conn, request = *data] {
    auto response = d_.remote->runRemoteCommand(request);
    if (!response) return;
    // The response keeps the field order it was written in; the envelope's keys stay sorted.
    (void)writeOn(conn, "{\"data\":" + *response + ",\"type\":\"remote_command_response\"}\n");
  });
}

void WebSocketChannel::onRunPlaybook(const Connection& conn, const json& message) {
  const json* data = dataObject(message);
  if (!data) return;
  const json* pb = member(*data, "playbook");
  // A missing playbook is passed on as JSON null.
  json playbook = pb ? *pb : json();
  std::map<std::string, std::string> variables;
  if (const json* vars = member(*data, "variables"); vars && vars->is_object()) {
    // Variables become text through valueText, e.g. 3 gives "3", true gives "true" and [1,2] gives
    // "[1 2]".
    for (auto it = vars->begin(); it != vars->end(); ++it) variables[it.key()] = valueText(it.value());
  }
  work_.spawn("playbook", [this, conn, playbook = std::move(playbook), variables = std::move(variables)] {
    auto execution = d_.remote->runPlaybook(playbook, variables);
    if (!execution) return;
    (void)writeOn(conn, "{\"data\":" + *execution + ",\"type\":\"playbook_result\"}\n");
  });
}

void WebSocketChannel::onAutoUpdate(const json& message) {
  const json* data = dataObject(message);
  if (!data) return;
  const std::string version = textOr(member(*data, "version"));
  plainlog::logf("WebSocket: installing update to version %s", version);
  // "in_progress" is sent before the work starts; success sends nothing from here, failure sends
  // "failed" with the error text.
  d_.actions->sendAutoUpdateStatus("in_progress", version, "Download and installation started");
  work_.spawn("auto-update", [this, version, update = *data] {
    auto r = d_.actions->handleAutoUpdate(update);
    if (r) return;
    const std::string why = errorLine(r.error());
    plainlog::logf("WebSocket: auto-update failed: %s", why);
    d_.actions->sendAutoUpdateStatus("failed", version, why);
    if (d_.reportAgentError) d_.reportAgentError("auto_update_failed", why);
  });
}

void WebSocketChannel::onKeyRotation(const json& message) {
  const json* data = dataObject(message);
  if (!data) return;
  const json* key = member(*data, "api_key");
  // Without a string api_key the message is ignored; the rotation itself runs on the read task.
  if (!key || !key->is_string()) return;
  // The version is read as a number and printed without decimals; when it is missing, 0 is
  // printed.
  plainlog::logf("WebSocket: rotating API key to version %.0f (expires: %s)", numberOr(member(*data, "version")),
                 textOr(member(*data, "expires_at")));
  auto r = d_.actions->handleAPIKeyRotation(key->get<std::string>());
  if (!r) {
    plainlog::logf("WebSocket: API key rotation failed: %s", r.error().text());
    if (d_.reportAgentError) d_.reportAgentError("api_key_rotation_failed", r.error().text());
    return;
  }
  plainlog::write("WebSocket: API key rotated successfully");
}

}  // namespace zarvo::control
