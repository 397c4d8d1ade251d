/*
 * Builds and sends the heartbeat, and renders JSON values in the log's map form. heartbeatLoop
 * sends once at once and then on each fixed-rate tick. Each sendHeartbeat collects host facts and
 * figures afresh through the injected callbacks, builds the message with buildHeartbeat, logs it
 * through mapText and hands it to the control channel. A failed send is logged and the loop goes
 * on; nothing is retried.
 */
#include "control/heartbeat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/ticker.h"
#include "core/time_text.h"

namespace zarvo::control {

namespace {

// A float as the log's default form prints it: the shortest digits that read back the same, in
// exponent form (two exponent digits at least) when the decimal exponent is below -4 or 6 and over.
std::string floatText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides which form to return; to_chars
  // without a precision gives the shortest digits that read back the same. Example: 1234567.0
  // gives "1.234567e+06", exponent 6, so the exponent form is kept.
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = s.substr(0, e);
    const char sign = exp < 0 ? '-' : '+';
    std::string digits = std::to_string(std::abs(exp));
    // The exponent is padded to two digits: 1e-5 becomes "1e-05", while 1e+21 stays "1e+21".
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  // For exponents from -4 to 5 the fixed form is used, still with the shortest digits: 0.0001
  // prints as "0.0001" and 12.5 as "12.5".
  auto fix = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace

std::string mapText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json objects keep their keys sorted by default, so the map text comes out in key
      // order.
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += mapText(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        out += mapText(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return floatText(v.get<double>());
    // Null, and any type not listed above, prints as "<nil>".
    default: return "<nil>";
  }
}

nlohmann::json buildHeartbeat(const std::string& agentId, WallTime now, const telemetry::SysInfo& info,
                              const telemetry::ExtendedMetrics& m) {
  return nlohmann::json{
      {"type", "heartbeat"},
      {"agent_id", agentId},
      {"timestamp", formatRfc3339(now)},
      {"agent_version", info.AgentVersion},
      {"ip_address", info.IP},
      {"hostname", info.Hostname},
      {"status", "active"},
      {"uptime", m.uptimeSec},
      {"active_missions", m.activeMissions},
      {"metrics",
       {
           {"cpu_percent", m.cpuPercent},
           {"memory_mb", m.memoryMb},
           {"disk_free_gb", m.diskFreeGb},
           {"queue_size", m.queueSizeBytes},
           {"goroutines", m.tasks},
           {"logs_sent_1h", m.sentLastHour},
           {"errors_1h", m.failedLastHour},
       }},
  };
}

Heartbeat::Heartbeat(HeartbeatDeps deps) : d_(std::move(deps)) {
  if (d_.interval <= Duration::zero()) d_.interval = std::chrono::seconds(60);
}

void Heartbeat::heartbeatLoop(const Context& ctx, const std::string& agentId) {
  plainlog::logf("INFO: heartbeatLoop() started for agent %s", agentId);
  FixedRateTicker ticker(*d_.clock, d_.interval);
  // The do-while sends the first heartbeat before the first wait, and the loop ends only when the
  // ticker's wait reports that ctx has ended.
  do {
    if (auto r = sendHeartbeat(agentId); !r) plainlog::logf("heartbeat error: %s", r.error().text());
  } while (ticker.wait(ctx));
}

Expected<void> Heartbeat::sendHeartbeat(const std::string& agentId) {
  plainlog::logf("INFO: sendHeartbeat() called for agent %s", agentId);
  // A missing callback yields default-constructed facts or figures instead of a failure.
  const telemetry::SysInfo info = d_.systemInfo ? d_.systemInfo() : telemetry::SysInfo{};
  const telemetry::ExtendedMetrics m = d_.extendedMetrics ? d_.extendedMetrics() : telemetry::ExtendedMetrics{};
  const nlohmann::json msg = buildHeartbeat(agentId, d_.clock->wallNow(), info, m);
  plainlog::logf("INFO: Sending heartbeat via WebSocket, payload: %s", mapText(msg));
  // The channel's error is logged and then returned unchanged, so the caller sees, for example,
  // the disconnected error.
  if (auto r = d_.channel->sendWebSocketMessage(msg); !r) {
    plainlog::logf("ERROR: Heartbeat failed: %s", r.error().text());
    return r;
  }
  plainlog::write("INFO: Heartbeat sent successfully");
  return {};
}

}  // namespace zarvo::control
