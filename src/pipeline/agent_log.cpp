/*
 * Turns the agent's own log into events. StructuredLog::log formats each entry as one JSON line
 * and writes it to standard output. It then hands the line to a QueueEventWriter, which reshapes
 * it as an agent event and passes it to the appender when forwarding is on. InitStructuredLogging
 * must run first, since log drops everything until then, and with ZARVO_LOG_PRETTY it never
 * activates. agentLog and emitEvent go straight to the appender, bypassing standard output.
 */
#include "pipeline/agent_log.h"

#include "core/clock.h"
#include "core/control_text.h"
#include "core/env.h"
#include "core/json_writer.h"
#include "core/time_text.h"

namespace zarvo {

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

nlohmann::json baseEvent() {
  // The common fields of each forwarded agent event; callers add log.level and message.
  return {{"agent.name", "zarvo-agent"}, {"event.kind", "event"}, {"event.category", "agent"}, {"event.type", "log"}};
}

void QueueEventWriter::write(std::string_view block) {
  // With forwarding off, every block is dropped before any parsing.
  if (!forwarding_) return;
  std::lock_guard lock(mu_);
  const std::string_view t = trim(block);
  // Blocks without a "level" key are ignored, so blank or stray output is not forwarded.
  if (t.empty() || t.find("\"level\"") == std::string_view::npos) return;
  nlohmann::json fields = nlohmann::json::parse(t, nullptr, false);
  // Unparsable or non-object text is kept whole under "raw" rather than dropped.
  if (fields.is_discarded() || !fields.is_object()) fields = {{"raw", std::string(t)}};
  nlohmann::json record = baseEvent();
  // An empty or non-string level or message is left out, not copied as an empty field.
  if (auto it = fields.find("level"); it != fields.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    record["log.level"] = *it;
  }
  if (auto it = fields.find("message"); it != fields.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    record["message"] = *it;
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // time is dropped; level and message were already mapped above to log.level and message.
    if (it.key() == "time" || it.key() == "level" || it.key() == "message") continue;
    // A field with the same key replaces a base field; for example, an event.kind field replaces
    // "event".
    record[it.key()] = it.value();
  }
  // As in the plain log: a forwarded text stays one line whatever a value held.
  for (auto& [key, value] : record.items()) {
    if (value.is_string()) value = escapeControlCharacters(value.get_ref<const std::string&>());
  }
  auto line = Marshal(record);
  if (line) append_(*line);
}

StructuredLog::StructuredLog(bool forwarding, LineAppender append, std::function<bool(const std::string&)> stdoutWriter)
    : forwarding_(forwarding), append_(std::move(append)), stdout_(std::move(stdoutWriter)) {}

void StructuredLog::InitStructuredLogging() {
  // Pretty mode returns before active_ is set, so log writes nothing at all.
  if (switchEnv("ZARVO_LOG_PRETTY", false)) return;
  {
    std::lock_guard lock(mu_);
    // Built before active_ is set, so log never sees active_ without a writer_.
    writer_ = std::make_unique<QueueEventWriter>(forwarding_, append_);
    active_ = true;
  }
  nlohmann::ordered_json fields;
  fields["forward.internal"] = forwarding_;
  // The first entry records the forwarding choice; the appender receives it only when forwarding
  // is on.
  log("info",
      forwarding_ ? "structured internal log forwarding enabled" : "structured internal log forwarding disabled by env",
      fields);
}

void StructuredLog::log(std::string_view level, std::string_view message, const nlohmann::ordered_json& fields) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  nlohmann::ordered_json entry;
  entry["level"] = std::string(level);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
  }
  // Set after the fields, so a caller's time key keeps its position but takes this value.
  entry["time"] = formatRfc3339Local(realClock().wallNow());
  entry["message"] = std::string(message);
  std::string line;
  // HTML characters stay unescaped; an entry that cannot be encoded is dropped silently.
  if (!appendJson(line, entry, JsonWriteOptions{.escapeHtml = false})) return;
  // An entry that could not reach standard output is not forwarded either.
  if (!stdout_(line + "\n")) return;
  // Still under mu_, the line reaches the writer only after standard output, and the writer takes
  // its own lock.
  writer_->write(line);
}

void StructuredLog::agentLog(std::string_view level, std::string_view message, const nlohmann::json& extra) {
  nlohmann::json record = baseEvent();
  record["log.level"] = std::string(level);
  record["message"] = std::string(message);
  if (extra.is_object()) {
    // extra may overwrite log.level or message, since it is copied after them.
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  }
  emitEvent(record);
}

void StructuredLog::emitEvent(const nlohmann::json& record) {
  auto line = Marshal(record);
  if (line) append_(*line);
}

void StructuredLog::EmitSampleEventsIfRequested() {
  // Runs only when ZARVO_EMIT_SAMPLES is set; the three sample events go straight to the appender.
  if (!switchEnv("ZARVO_EMIT_SAMPLES", false)) return;
  agentLog("info", "sample.log.event", {{"sample", true}, {"dataset", "agent.test"}});
  emitEvent({{"event.kind", "metric"},
             {"event.category", "host"},
             {"event.type", "info"},
             {"dataset", "system.metric.sample"},
             {"memory.alloc_bytes", 123456},
             {"system.load.1", 0.42}});
  emitEvent({{"event.kind", "alert"},
             {"event.category", "threat"},
             {"event.type", "indicator"},
             {"dataset", "detection.sample"},
             {"rule.id", "00000000-0000-0000-0000-000000000000"},
             {"rule.name", "Sample Detection"},
             {"event.severity", 5}});
}

}  // namespace zarvo
