// The playbook engine: runs a playbook's steps in order (conditions, variables, retries, a time
// limit per step), rolls back with the on-failure steps when a step fails, and audits the run
// and every step. Runs can be cancelled by their execution id from any task.
//
// The host's gate comes first: playbooks can be turned off, only so many run at once, and the
// host can narrow the actions steps may take and the folders file steps may write under. A run
// refused as a whole comes back "failed" with its reason in "error" and no step run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automation/documents.h"
#include "automation/executor.h"
#include "automation/playbook_conditions.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/run_loop.h"
#include "platform/http.h"

namespace zarvo::automation {

struct PlaybookRun {
  PlaybookExecution execution;
  // Set only when the run was cancelled between two main steps.
  std::optional<Error> error;
};

// "api_call" steps get a fresh client per call: 30 s overall, the system's trusted roots.
using ApiClientFactory = std::function<std::shared_ptr<platform::HttpClient>()>;

inline constexpr std::size_t kApiCallBodyLimit = 32768;
inline constexpr std::int64_t kDefaultMaxConcurrentPlaybooks = 4;

// What the host's owner leaves to playbooks.
struct PlaybookGate {
  // Not empty: every run is refused with this reason.
  std::string refusal;
  // Runs at once; one more is refused.
  std::int64_t maxConcurrent = kDefaultMaxConcurrentPlaybooks;
  // The actions steps may take; none given: all six.
  std::optional<std::set<std::string>> actions;
  // The folders under which file_write and file_copy may write; none given: anywhere.
  std::optional<std::vector<std::string>> writeRoots;
};

// The six actions a step may name.
const std::vector<std::string>& playbookActionNames();

// Thread-safety: any thread; several runs at once, each on its caller's task.
class PlaybookEngine {
 public:
  // audit may be empty. apiClients defaults to the plain client described above.
  PlaybookEngine(Executor& executor, AuditSink audit, Clock& clock, ApiClientFactory apiClients = {},
                 PlaybookGate gate = {});

  PlaybookRun Run(const Context& ctx, const Variables& vars, const Playbook& playbook);
  // True when a run with this id is in progress; it is then told to stop.
  bool Cancel(const std::string& executionId);

  // One step under the run's context and the current variables.
  StepResult executeStep(const PlaybookStep& step, const Variables& vars, const Context& runCtx);

 private:
  StepResult runAction(const Context& ctx, const std::string& action, const std::map<std::string, std::string>& params,
                       const std::map<std::string, std::string>& rawParams, const Variables& vars);
  StepResult actionShell(const Context& ctx, const std::map<std::string, std::string>& params,
                         const std::map<std::string, std::string>& rawParams, const Variables& vars);
  StepResult actionFileWrite(const std::map<std::string, std::string>& params);
  StepResult actionFileCopy(const std::map<std::string, std::string>& params);
  StepResult actionService(const Context& ctx, const std::map<std::string, std::string>& params);
  StepResult actionAPICall(const Context& ctx, const std::map<std::string, std::string>& params);
  StepResult actionAssert(const std::map<std::string, std::string>& params);

  // Why a file step may not write at path under the gate's write roots; empty when it may.
  std::optional<std::string> writeRefusal(const std::string& path) const;
  void emitPlaybookAudit(const PlaybookExecution& exec, const std::string& event);
  void emitStepAudit(const PlaybookExecution& exec, const StepResult& result);
  std::string unixNanos() const;

  Executor& executor_;
  AuditSink auditFn_;
  Clock& clock_;
  ApiClientFactory apiClients_;
  const PlaybookGate gate_;
  std::mutex mu_;  // guards running_ and cancels_
  std::map<std::string, const PlaybookExecution*> running_;
  std::map<std::string, Context> cancels_;
};

std::unique_ptr<PlaybookEngine> NewPlaybookEngine(Executor& executor, AuditSink audit, Clock& clock,
                                                  PlaybookGate gate = {});

}  // namespace zarvo::automation
