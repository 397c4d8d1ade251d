// The per-line hot path of the upload: a queue line parsed, enriched with the fields it lacks,
// and written again as the backend receives it (keys sorted, the standard writer's escapes,
// every number as a 64-bit float, a repeated key keeping its last value).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::pipeline {

// Fields added to a record that lacks them; present keys are never changed.
struct Enrichment {
  std::string timestamp;                // "@timestamp"
  std::optional<std::string> hostname;  // "host.hostname", when host facts are known (even empty)
  std::string ip;                       // "host.ip", only when not empty
};

// The parse state appendEnrichedRecord reuses from one line to the next (the line's copy, the
// parser's memory pool, the sorted member list), owned by whoever writes many records. Not a
// thread_local: MinGW runs thread_local destructors after the thread's storage is gone, which
// corrupted the heap whenever an uploading thread ended.
// Thread-safety: one thread at a time.
class RecordScratch {
 public:
  RecordScratch();
  ~RecordScratch();
  RecordScratch(const RecordScratch&) = delete;
  RecordScratch& operator=(const RecordScratch&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Appends the rewritten record to out. False (out unchanged) when the line does not parse as
// a JSON object.
bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add, RecordScratch& scratch);
// The same with a scratch of its own, for single records.
bool appendEnrichedRecord(std::string& out, std::string_view line, const Enrichment& add);

}  // namespace zarvo::pipeline
