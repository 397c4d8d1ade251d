// The agent's structured log: one JSON object per entry on standard output ("level", the
// entry's fields, "time" in local RFC 3339, "message"), each entry also copied into the primary
// queue as an agent-log event record while forwarding is on.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zarvo {

// Appends one line to the collector side's primary queue; errors are the caller's to ignore.
using LineAppender = std::function<void(const std::string& line)>;

// The queue writer: each write holds one structured entry and always succeeds. Control
// characters in the record's texts are escaped as in the plain log.
// Thread-safety: any thread; writes are serialised by its own lock.
class QueueEventWriter {
 public:
  QueueEventWriter(bool forwarding, LineAppender append) : forwarding_(forwarding), append_(std::move(append)) {}
  void write(std::string_view block);

 private:
  bool forwarding_;
  LineAppender append_;
  std::mutex mu_;
};

// Thread-safety: any thread.
class StructuredLog {
 public:
  // stdoutWriter writes one whole line to standard output and says whether it succeeded.
  StructuredLog(bool forwarding, LineAppender append, std::function<bool(const std::string&)> stdoutWriter);

  // InitStructuredLogging: unless ZARVO_LOG_PRETTY is "1", (re)connects the outputs and writes
  // the start-up entry. Called at agent start and again when the run loop starts.
  void InitStructuredLogging();

  // An entry: fields in the given order between "level" and "time".
  void log(std::string_view level, std::string_view message, const nlohmann::ordered_json& fields = {});

  // agentLog: an agent-log record (base, "log.level", "message", then the extra fields).
  void agentLog(std::string_view level, std::string_view message, const nlohmann::json& extra = {});
  // emitEvent: the record appended as it is.
  void emitEvent(const nlohmann::json& record);
  // EmitSampleEventsIfRequested: with ZARVO_EMIT_SAMPLES "1", three sample records.
  void EmitSampleEventsIfRequested();

 private:
  bool forwarding_;
  LineAppender append_;
  std::function<bool(const std::string&)> stdout_;
  std::mutex mu_;
  bool active_ = false;
  std::unique_ptr<QueueEventWriter> writer_;
};

// The base of every agent-log record.
nlohmann::json baseEvent();

}  // namespace zarvo
