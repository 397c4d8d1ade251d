// The documents of remote work: a remote command and its response, a playbook and its run
// record. Requests decode with the typed-document rules (member names in any case, unknown
// members ignored, a member of the wrong type failing the document); results encode in their
// declared field order, with the "left out when empty" members left out.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace zarvo::automation {

struct RemoteCommandRequest {
  std::string RequestID;
  std::string Command;
  std::vector<std::string> Args;
  std::int64_t Timeout = 0;    // seconds; 0 or less: the default
  std::int64_t MaxOutput = 0;  // bytes per stream; 0 or less: the policy's
  std::map<std::string, std::string> Environment;
  std::string WorkDir;
};

struct RemoteCommandResponse {
  std::string RequestID;
  std::string Stdout;
  std::string Stderr;
  std::int64_t ExitCode = -1;
  std::int64_t DurationMs = 0;
  bool Truncated = false;
  std::string Error;  // left out when empty
};

struct PlaybookTrigger {
  std::string Type;
  std::string Schedule;
  std::map<std::string, std::string> EventMatch;
};

struct StepCondition {
  std::string OS;
  std::string FileExists;
  std::string FileAbsent;
  std::string Expr;
};

struct PlaybookStep {
  std::string Name;
  std::string Action;
  std::map<std::string, std::string> Params;
  std::optional<StepCondition> Condition;  // "when"
  std::string Register;
  std::int64_t Retries = 0;
  std::int64_t Timeout = 0;  // seconds for all attempts; 0 or less: 60
};

struct Playbook {
  std::string Name;
  std::string Description;
  std::vector<PlaybookTrigger> Triggers;
  std::map<std::string, std::string> Variables;
  std::vector<PlaybookStep> Steps;
  std::vector<PlaybookStep> OnFailure;
};

struct StepResult {
  std::string Name;
  std::string Action;
  std::string Status;  // "success", "failed", "skipped"
  std::string Output;
  std::int64_t DurationMs = 0;
  std::string Error;  // left out when empty
};

struct PlaybookExecution {
  std::string ID;
  std::string PlaybookName;
  WallTime StartTime{};
  WallTime EndTime{};
  std::vector<StepResult> Steps;  // written as null when empty
  std::string Status;
  std::map<std::string, std::string> Variables;
  // Why the run was refused as a whole (no step ran); left out when empty.
  std::string Error;
};

Expected<RemoteCommandRequest> decodeRemoteCommandRequest(const nlohmann::json& v);
// A null value decodes as the empty playbook.
Expected<Playbook> decodePlaybook(const nlohmann::json& v);

nlohmann::ordered_json toOrderedJson(const RemoteCommandResponse& r);
nlohmann::ordered_json toOrderedJson(const StepResult& r);
// Times in RFC 3339 with up to nine fraction digits and the host's local offset.
nlohmann::ordered_json toOrderedJson(const PlaybookExecution& e);

// The project writer's text of the documents above (compact, declared order).
std::string encodeRemoteCommandResponse(const RemoteCommandResponse& r);
std::string encodePlaybookExecution(const PlaybookExecution& e);

// RFC 3339 with up to nine fraction digits in the host's local offset ("Z" at offset zero).
std::string formatLocalNano(WallTime t);

}  // namespace zarvo::automation
