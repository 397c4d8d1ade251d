/*
 * Builds and prints the status command's report. runStatusCheck reads the identifier file and the
 * key file derived from its path, then gathers resources and the local UTC offset into
 * AgentStatusInputs. agentStatusJson lays these out as sections of fixed placeholder figures in
 * declared order. The compact text from toJson is re-indented by indentJson before printing. The
 * top-level status is always "unknown", so a printed report exits with 3.
 */
#include "operator/status_report.h"

#include <cstdio>

#include "control/credentials.h"
#include "core/env.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "core/time_text.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/local_time.h"

namespace zarvo::op {

namespace {

// Stands in for every time that this process never observed.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Empty or all-whitespace input returns empty here, before e could fall before b.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The trimmed content, or empty when the file cannot be read or is not trusted as the agent's.
std::string readTrimmed(const std::string& path) {
  auto text = platform::readOwnFile(path);
  // Untrusted content counts as missing, so the report then shows no identifier or key.
  return text && !text->untrusted ? trimmed(text->text) : std::string();
}

}  // namespace

std::string maskApiKey(std::string_view key) {
  // Counted in characters, so the shown tail never splits a UTF-8 sequence.
  std::size_t chars = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a multi-byte character counts once.
  for (unsigned char c : key) chars += (c & 0xC0) != 0x80;
  // An empty key also gives "****", so the result is never empty and api_key always appears below.
  if (chars < 4) return "****";
  std::size_t start = key.size();
  // Walks back from the end until four lead bytes are seen. For example, "abcdé" (6 bytes) stops
  // at byte 1 and yields "****bcdé".
  for (int seen = 0; seen < 4;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++seen;
  }
  return "****" + std::string(key.substr(start));
}

nlohmann::ordered_json agentStatusJson(const AgentStatusInputs& in) {
  using J = nlohmann::ordered_json;
  J files;
  files["status"] = "ok";
  // The section says "ok" even when the identifier could not be read; agent.id is empty then.
  files["files"] = J::object({{"agent.id", in.agentId}});

  J registration;
  registration["status"] = "registered";
  if (!in.agentId.empty()) registration["agent_id"] = in.agentId;
  const std::string masked = maskApiKey(in.apiKey);
  if (!masked.empty()) registration["api_key"] = masked;
  // Only this flag follows the identifier; the section's status stays "registered" either way.
  registration["registered"] = !in.agentId.empty();

  J heartbeat;
  heartbeat["status"] = "unknown";
  heartbeat["last_heartbeat"] = kZeroTime;
  heartbeat["last_hour_success_rate"] = 0.0;
  heartbeat["avg_response_time_ms"] = 0;

  J missions;
  missions["status"] = "unknown";
  missions["active_missions"] = 0;
  missions["total_collectors"] = 0;
  missions["events_counted"] = 0;

  J data;
  data["events_sent"] = 0;
  data["bytes_sent"] = 0;
  data["uploads_failed"] = 0;
  data["retries_attempted"] = 0;

  J queue;
  queue["status"] = "unknown";
  queue["queue_size_bytes"] = 0;
  queue["queue_capacity_bytes"] = 0;
  queue["queue_capacity_percent"] = 0.0;
  queue["queue_files"] = 0;

  J connectivity;
  connectivity["status"] = "unknown";
  connectivity["backend"] = "";
  connectivity["backend_latency_ms"] = 0;
  connectivity["opensearch"] = "";
  connectivity["websocket"] = "";
  connectivity["last_connected"] = kZeroTime;

  J errors;
  errors["status"] = "ok";
  errors["errors_last_hour"] = 0;

  J s;
  s["timestamp"] = formatRfc3339WithOffset(in.now, in.utcOffset);
  s["agent_version"] = in.agentVersion;
  s["uptime"] = "N/A (status command)";
  s["status"] = "unknown";
  s["files"] = std::move(files);
  s["resources"] = telemetry::toJson(in.resources);
  s["registration"] = std::move(registration);
  s["heartbeat"] = std::move(heartbeat);
  s["missions"] = std::move(missions);
  s["data_statistics"] = std::move(data);
  s["queue"] = std::move(queue);
  s["connectivity"] = std::move(connectivity);
  s["errors"] = std::move(errors);
  // What an owner restricted on this host: which remote work the agent would run.
  if (!in.hostPolicy.is_null()) s["host_policy"] = in.hostPolicy;
  return s;
}

int statusExitCode(std::string_view status) {
  if (status == "healthy") return 0;
  if (status == "degraded") return 1;
  if (status == "critical") return 2;
  return 3;
}

// Works in a single pass. inString makes braces, commas and colons inside quoted text copy
// unchanged. A backslash copies the next byte as well, so an escaped quote does not end the
// string.
std::string indentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty {} or [] is copied as a pair, with no line break and no depth change. For
        // example, {"a":[]} becomes "{", a line with two spaces and "a": [], then "}".
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The closer goes on its own line at the enclosing level.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        // Only colons gain a space; after a comma the line break separates items.
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int runStatusCheck(platform::HostProbe& host, Clock& clock, const nlohmann::ordered_json& hostPolicy) {
  // The key file's path is derived from this path, so ZARVO_AGENT_ID_FILE moves both files.
  const std::string idFile = Getenv("ZARVO_AGENT_ID_FILE", defaultAgentIdFile());
  AgentStatusInputs in;
  in.now = clock.wallNow();
  in.utcOffset = platform::utcOffsetAt(in.now);
  in.agentVersion = Getenv("ZARVO_VERSION", "v0.1.0");
  in.agentId = readTrimmed(idFile);
  in.apiKey = readTrimmed(keyFilePath(idFile));
  in.resources = telemetry::GetBasicResourceStatus(host);
  in.hostPolicy = hostPolicy;
  const nlohmann::ordered_json report = agentStatusJson(in);
  auto text = toJson(report);
  if (!text) {
    std::fprintf(stderr, "Error encoding status: %s\n", text.error().text().c_str());
    std::fflush(stderr);
    return 1;
  }
  const std::string out = indentJson(*text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // Reads back the placeholder status set by agentStatusJson.
  return statusExitCode(report["status"].get<std::string>());
}

}  // namespace zarvo::op
