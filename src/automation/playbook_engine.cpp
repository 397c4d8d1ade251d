/*
 * Runs playbooks for the host. Run merges the caller's variables over the playbook's own, checks
 * the gate, and registers the run under a unique id in running_ and cancels_ (guarded by mu_), so
 * Cancel can reach it from another thread. Each main step goes through executeStep, which applies
 * the step's condition, substitutes variables, applies a per-step time limit and retries, and
 * dispatches by name in runAction to one action handler. At the first failed step the on-failure
 * steps run. Every run and step is written to the audit sink when one is set.
 */
#include "automation/playbook_engine.h"

#include <fmt/printf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/ascii.h"
#include "core/time_text.h"
#include "platform/files.h"

namespace zarvo::automation {

namespace {

// Used when a step gives no positive Timeout; a step asking for more than kMaxStepTimeoutSeconds
// is cut to it, e.g. 10^9 s becomes 31,536,000 s.
constexpr std::int64_t kDefaultStepTimeoutSeconds = 60;
// Far beyond any real step, and far from where a deadline in nanoseconds overflows.
constexpr std::int64_t kMaxStepTimeoutSeconds = 365LL * 24 * 3600;
// The executor's own limit for a shell command, separate from the step's context deadline;
// whichever ends first stops the command.
constexpr std::int64_t kShellTimeoutSeconds = 60;
constexpr std::int64_t kServiceTimeoutSeconds = 30;
constexpr auto kApiCallTimeout = std::chrono::seconds(30);

using Params = std::map<std::string, std::string>;

// A pointer into p rather than a copy, so a missing key (nullptr) differs from a key present with
// an empty value; it is valid only while p lives.
const std::string* param(const Params& p, const std::string& name) {
  const auto it = p.find(name);
  return it == p.end() ? nullptr : &it->second;
}

std::string paramOr(const Params& p, const std::string& name) {
  const auto* v = param(p, name);
  return v != nullptr ? *v : std::string();
}

// Uses the monotonic clock so wall-clock changes during a step cannot make a duration negative or
// inflate it.
std::int64_t msSince(Clock& clock, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
}

// Name and DurationMs are left empty and zero here; executeStep fills them in after the action
// returns.
StepResult succeeded(const std::string& action, std::string output) {
  return StepResult{"", action, "success", std::move(output), 0, ""};
}

StepResult failed(const std::string& action, std::string error, std::string output = "") {
  return StepResult{"", action, "failed", std::move(output), 0, std::move(error)};
}

// Splits at runs of white space, without quoting. A placeholder written with its inner spaces
// ("{{ .name }}") stays whole, so it can be substituted inside its own argument.
std::vector<std::string> splitFields(std::string_view s) {
  // Example: "-n {{ .name }} x" gives three fields, "-n", "{{ .name }}" and "x", where a plain
  // split would cut the placeholder into three.
  std::vector<std::string> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The length of a spaced placeholder at s[i], 0 when there is none.
  auto placeholder = [&](std::size_t i) -> std::size_t {
    // Only the spaced spelling needs this; "{{.name}}" has no inner blank, so the plain scan
    // already keeps it whole.
    if (s.substr(i, 4) != "{{ .") return 0;
    const std::size_t close = placeholderNameEnd(s, i + 4);
    // A placeholder that is not closed by exactly " }}" is scanned one character at a time, so its
    // blanks split it like any other text.
    if (s.substr(close, 3) != " }}") return 0;
    return close + 3 - i;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) {
      const std::size_t ph = placeholder(i);
      i += ph > 0 ? ph : 1;
    }
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// ASCII only; bytes outside a-z, including UTF-8 sequences, pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Builds the path from the UTF-8 bytes as a u8string, so non-ASCII names are not reread in the
// platform's narrow encoding.
std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

// Formats an error as "op path: message", e.g. "open /tmp/x: Permission denied".
std::string osText(const std::string& op, const std::string& path, const std::error_code& ec) {
  return op + " " + path + ": " + ec.message();
}

}  // namespace

const std::vector<std::string>& playbookActionNames() {
  static const std::vector<std::string> names = {"shell", "file_write", "file_copy", "service", "api_call", "assert"};
  return names;
}

PlaybookEngine::PlaybookEngine(Executor& executor, AuditSink audit, Clock& clock, ApiClientFactory apiClients,
                               PlaybookGate gate)
    : executor_(executor),
      auditFn_(std::move(audit)),
      clock_(clock),
      apiClients_(std::move(apiClients)),
      gate_(std::move(gate)) {
  // The default factory captures clock by reference, so the clock must outlive the engine and
  // every client made from it.
  if (!apiClients_) {
    apiClients_ = [&clock] {
      platform::HttpClientConfig c;
      c.clock = &clock;
      c.timeout = kApiCallTimeout;
      // No backend base URL: https requests use the system's trusted roots, no client certificate.
      return platform::newHTTPClient(c);
    };
  }
}

std::unique_ptr<PlaybookEngine> NewPlaybookEngine(Executor& executor, AuditSink audit, Clock& clock,
                                                  PlaybookGate gate) {
  return std::make_unique<PlaybookEngine>(executor, std::move(audit), clock, ApiClientFactory{}, std::move(gate));
}

// Text of the wall clock in nanoseconds since the epoch, used only to give each executor call its
// own request id.
std::string PlaybookEngine::unixNanos() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wallNow().time_since_epoch()).count());
}

// exec is held by reference into run, so every later change, including those made through the
// refused and finish lambdas, reaches the value returned.
PlaybookRun PlaybookEngine::Run(const Context& ctx, const Variables& vars, const Playbook& playbook) {
  PlaybookRun run;
  PlaybookExecution& exec = run.execution;
  exec.StartTime = clock_.wallNow();
  auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(exec.StartTime.time_since_epoch()).count();
  exec.Variables = playbook.Variables;
  // Caller variables override the playbook's defaults of the same name.
  for (const auto& [k, v] : vars) exec.Variables[k] = v;
  exec.PlaybookName = playbook.Name;
  exec.Status = "running";

  // A run refused as a whole: failed, its reason in "error", no step run.
  auto refused = [&](std::string why) {
    exec.Status = "failed";
    exec.Error = std::move(why);
    exec.EndTime = clock_.wallNow();
    emitPlaybookAudit(exec, "playbook_refused");
    return run;
  };
  // Refused before registration, so such a run never appears in running_ and Cancel cannot find
  // it.
  if (!gate_.refusal.empty()) {
    exec.ID = "exec-" + std::to_string(startNs);
    return refused(gate_.refusal);
  }

  const Context runCtx = Context::withCancel(ctx);
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // Two runs started within the clock's resolution would share an id, and cancelling or
    // ending one would reach the other: the later one takes the next free nanosecond.
    while (running_.contains("exec-" + std::to_string(startNs))) ++startNs;
    exec.ID = "exec-" + std::to_string(startNs);
    // With maxConcurrent 4 and four runs registered, the fifth is refused; the count and the
    // insert happen under one lock, so two callers cannot both take the last slot.
    full = static_cast<std::int64_t>(running_.size()) >= gate_.maxConcurrent;
    if (!full) {
      // running_ keeps a pointer to this stack object; finish removes it before Run returns, so
      // the pointer never outlives exec.
      running_[exec.ID] = &exec;
      cancels_.emplace(exec.ID, runCtx);
    }
  }
  if (full) return refused(fmt::sprintf("too many playbooks running: at most %d at once", gate_.maxConcurrent));
  // Cancelling runCtx releases it and any step context still derived from it; erasing lets a later
  // run reuse the id.
  auto finish = [&] {
    exec.EndTime = clock_.wallNow();
    runCtx.cancel();
    std::lock_guard lock(mu_);
    running_.erase(exec.ID);
    cancels_.erase(exec.ID);
  };

  emitPlaybookAudit(exec, "playbook_started");
  bool anyFailed = false;
  for (const auto& step : playbook.Steps) {
    // Cancellation is checked only between main steps: the run is marked "cancelled", gets no
    // rollback and no "playbook_completed" record, and a step already running ends by its own
    // context.
    if (auto err = runCtx.err()) {
      exec.Status = "cancelled";
      run.error = *err;
      finish();
      return run;
    }
    StepResult result = executeStep(step, exec.Variables, runCtx);
    // Only a successful step stores its output; a skipped or failed step leaves any earlier value
    // of the register variable in place.
    if (!step.Register.empty() && result.Status == "success") exec.Variables[step.Register] = result.Output;
    exec.Steps.push_back(std::move(result));
    emitStepAudit(exec, exec.Steps.back());
    // A "skipped" step is not a failure; the first "failed" step stops the main list.
    if (exec.Steps.back().Status == "failed") {
      anyFailed = true;
      break;
    }
  }

  if (!anyFailed) {
    exec.Status = "success";
  } else {
    exec.Status = "failed";
    if (!playbook.OnFailure.empty()) {
      emitPlaybookAudit(exec, "rollback_started");
      // Rollback steps run in order whatever their own results; only cancellation stops them. The
      // run ends "rolled_back" even if a rollback step failed.
      for (const auto& step : playbook.OnFailure) {
        if (runCtx.cancelled()) break;
        exec.Steps.push_back(executeStep(step, exec.Variables, runCtx));
        emitStepAudit(exec, exec.Steps.back());
      }
      exec.Status = "rolled_back";
    }
  }
  emitPlaybookAudit(exec, "playbook_completed");
  finish();
  return run;
}

bool PlaybookEngine::Cancel(const std::string& executionId) {
  std::lock_guard lock(mu_);
  const auto it = cancels_.find(executionId);
  if (it == cancels_.end()) return false;
  it->second.cancel();
  return true;
}

// DurationMs is measured from before the condition check, so it covers every attempt and the
// sleeps between them.
StepResult PlaybookEngine::executeStep(const PlaybookStep& step, const Variables& vars, const Context& runCtx) {
  const MonoTime start = clock_.monotonicNow();
  if (!EvaluateCondition(step.Condition, vars)) {
    return StepResult{step.Name, step.Action, "skipped", "condition not met", msSince(clock_, start), ""};
  }
  Params params;
  // Parameters are substituted once, before any attempt, so retries see the same values even if
  // variables change elsewhere.
  for (const auto& [k, v] : step.Params) params[k] = SubstituteVars(v, vars);

  const std::int64_t timeout =
      step.Timeout > 0 ? std::min(step.Timeout, kMaxStepTimeoutSeconds) : kDefaultStepTimeoutSeconds;
  const Context stepCtx = Context::withTimeout(runCtx, clock_, std::chrono::seconds(timeout));
  // Retries 2 gives 3 attempts, with sleeps of 1 s and then 2 s between them, all within the one
  // step deadline.
  const std::int64_t attempts = step.Retries > 0 ? step.Retries + 1 : 1;
  StepResult result;
  for (std::int64_t i = 0; i < attempts; ++i) {
    // Catches both run cancellation and an expired step deadline, including one that ended during
    // the previous retry's sleep.
    if (stepCtx.cancelled()) {
      result = StepResult{step.Name, step.Action, "failed", "", msSince(clock_, start), "context cancelled"};
      break;
    }
    result = runAction(stepCtx, step.Action, params, step.Params, vars);
    result.Name = step.Name;
    result.DurationMs = msSince(clock_, start);
    if (result.Status == "success") break;
    // The sleep's result is ignored; an interrupted sleep is caught by the cancellation check at
    // the top of the next attempt.
    if (i + 1 < attempts) (void)clock_.sleepFor(stepCtx, std::chrono::seconds(i + 1));
  }
  // Releases the step's deadline timer now rather than when the last handle goes.
  stepCtx.cancel();
  return result;
}

StepResult PlaybookEngine::runAction(const Context& ctx, const std::string& action, const Params& params,
                                     const Params& rawParams, const Variables& vars) {
  StepResult r;
  const auto& known = playbookActionNames();
  // Only the six known names are checked against the gate; any other name falls through to
  // "unknown action", whatever the gate says.
  if (gate_.actions && !gate_.actions->contains(action) && std::find(known.begin(), known.end(), action) != known.end()) {
    r = failed(action, "action " + action + " is not allowed by the host policy");
  } else if (action == "shell") {
    r = actionShell(ctx, params, rawParams, vars);
  } else if (action == "file_write") {
    r = actionFileWrite(params);
  } else if (action == "file_copy") {
    r = actionFileCopy(params);
  } else if (action == "service") {
    r = actionService(ctx, params);
  } else if (action == "api_call") {
    r = actionAPICall(ctx, params);
  } else if (action == "assert") {
    r = actionAssert(params);
  } else {
    r = failed(action, "unknown action: " + action);
  }
  // Overrides the action name each handler set, so the result always carries the name the step
  // asked for.
  r.Action = action;
  return r;
}

StepResult PlaybookEngine::actionShell(const Context& ctx, const Params& params, const Params& rawParams,
                                       const Variables& vars) {
  // The command comes from the substituted params, so a variable can choose the program itself;
  // only the arguments are built from the raw text.
  const auto* command = param(params, "command");
  if (command == nullptr || command->empty()) return failed("shell", "command param required");
  // The arguments are split before substitution: a variable's value is one argument's data and
  // never becomes several arguments.
  std::vector<std::string> args;
  // Example: args "--user {{ .u }}" with u = "a b" gives two arguments, "--user" and "a b".
  for (const auto& field : splitFields(paramOr(rawParams, "args"))) args.push_back(SubstituteVars(field, vars));
  const auto resp =
      executor_.Execute(ctx, "playbook-" + unixNanos(), *command, args, kShellTimeoutSeconds, 0, {}, "");
  // A failure reports stdout and stderr joined as the output; a success keeps only trimmed stdout.
  if (!resp.Error.empty()) return failed("shell", resp.Error, resp.Stdout + resp.Stderr);
  if (resp.ExitCode != 0) return failed("shell", "exit code " + std::to_string(resp.ExitCode), resp.Stdout + resp.Stderr);
  return succeeded("shell", std::string(trimSpace(resp.Stdout)));
}

StepResult PlaybookEngine::actionFileWrite(const Params& params) {
  const auto* path = param(params, "path");
  if (path == nullptr || path->empty()) return failed("file_write", "path param required");
  // Checked before any write, so a refused path is never created or truncated.
  if (auto why = writeRefusal(*path)) return failed("file_write", *why);
  const std::string content = paramOr(params, "content");
  if (auto w = platform::writeSharedFile(*path, content); !w) return failed("file_write", w.error().text());
  // The count is the length of content in bytes, not in characters.
  return succeeded("file_write", fmt::sprintf("wrote %d bytes to %s", content.size(), *path));
}

StepResult PlaybookEngine::actionFileCopy(const Params& params) {
  const auto* src = param(params, "src");
  const auto* dest = param(params, "dest");
  if (src == nullptr || dest == nullptr || src->empty() || dest->empty()) {
    return failed("file_copy", "src and dest params required");
  }
  if (auto why = writeRefusal(*dest)) return failed("file_copy", *why);
  const auto srcPath = fsPath(*src);
  const auto destPath = fsPath(*dest);
  // Opened before the stat so an unreadable source fails first with the OS's error when one can be
  // found.
  std::ifstream in(srcPath, std::ios::binary);
  if (!in) {
    std::error_code ec;
    (void)std::filesystem::status(srcPath, ec);
    // status succeeded, so the file is there but could not be opened: reported as permission
    // denied.
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
    return failed("file_copy", osText("open", *src, ec));
  }
  std::error_code ec;
  const auto st = std::filesystem::status(srcPath, ec);
  if (ec) return failed("file_copy", osText("stat", *src, ec));
  // A directory may open as a stream on some platforms, so it is refused here explicitly.
  if (st.type() == std::filesystem::file_type::directory) {
    return failed("file_copy", osText("read", *src, std::make_error_code(std::errc::is_a_directory)));
  }
  // Read before the ofstream below creates the file; source permissions are copied only onto a
  // destination that did not exist.
  const bool existed = std::filesystem::exists(destPath, ec);
  std::ofstream out(destPath, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::error_code why;
    const auto parent = destPath.parent_path();
    // A missing parent folder is reported as "no such file"; any other open failure as permission
    // denied.
    why = !parent.empty() && !std::filesystem::exists(parent, why) ? std::make_error_code(std::errc::no_such_file_or_directory)
                                                                    : std::make_error_code(std::errc::permission_denied);
    return failed("file_copy", osText("open", *dest, why));
  }
  if (!existed) std::filesystem::permissions(destPath, st.permissions() & std::filesystem::perms::mask, ec);
  std::uint64_t copied = 0;
  // Copies in 64 KiB chunks; e.g. a 150 KiB file takes reads of 64, 64 and 22 KiB, then stops on
  // end of file.
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    out.write(buf.data(), n);
    if (!out) return failed("file_copy", osText("write", *dest, std::make_error_code(std::errc::io_error)));
    copied += static_cast<std::uint64_t>(n);
  }
  // bad() separates a real read error from the normal end of file that ended the loop.
  if (in.bad()) return failed("file_copy", osText("read", *src, std::make_error_code(std::errc::io_error)));
  // Closing flushes the last buffered data, so a write error can still surface here.
  out.close();
  if (!out) return failed("file_copy", osText("close", *dest, std::make_error_code(std::errc::io_error)));
  return succeeded("file_copy", fmt::sprintf("copied %d bytes from %s to %s", copied, *src, *dest));
}

StepResult PlaybookEngine::actionService(const Context& ctx, const Params& params) {
  const auto* name = param(params, "name");
  const auto* action = param(params, "action");
  if (name == nullptr || action == nullptr || name->empty() || action->empty()) {
    return failed("service", "name and action params required");
  }
  // The action and name are passed as separate arguments to systemctl, not through a shell.
  const auto resp = executor_.Execute(ctx, "playbook-svc-" + unixNanos(), "systemctl", {*action, *name},
                                      kServiceTimeoutSeconds, 0, {}, "");
  if (!resp.Error.empty() || resp.ExitCode != 0) {
    return failed("service", fmt::sprintf("systemctl %s %s failed: %s", *action, *name, resp.Error),
                  resp.Stdout + resp.Stderr);
  }
  return succeeded("service", std::string(trimSpace(resp.Stdout)));
}

StepResult PlaybookEngine::actionAPICall(const Context& ctx, const Params& params) {
  const auto* url = param(params, "url");
  if (url == nullptr || url->empty()) return failed("api_call", "url param required");
  platform::HttpRequest req;
  // An empty or missing method becomes GET; any other is upper-cased, so "post" is sent as "POST".
  req.method = upper(paramOr(params, "method"));
  if (req.method.empty()) req.method = "GET";
  req.url = *url;
  if (const auto* body = param(params, "body")) req.body = *body;
  // Content-Type is set only when a non-empty content_type was given.
  if (const auto ct = paramOr(params, "content_type"); !ct.empty()) req.headers.push_back({"Content-Type", ct});
  // Only the kept part of the body is read; the connection goes with the rest unread.
  req.maxBodyBytes = kApiCallBodyLimit;
  req.truncateBody = true;
  // A fresh client per call from the factory, so no connection is shared between steps.
  const auto client = apiClients_();
  auto resp = client->send(ctx, req);
  if (!resp) return failed("api_call", resp.error().text());
  std::string body = std::move(resp->body);
  // A status of 400 or above fails the step but keeps the body as its output.
  if (resp->status >= 400) return failed("api_call", "HTTP " + std::to_string(resp->status), std::move(body));
  return succeeded("api_call", std::move(body));
}

StepResult PlaybookEngine::actionAssert(const Params& params) {
  // Only the first non-empty key is checked, in the order file_exists, file_absent, expr, equals;
  // the others are ignored.
  if (const auto path = paramOr(params, "file_exists"); !path.empty()) {
    // A path that cannot be examined counts as existing here.
    if (examinePath(path) == PathState::Missing) return failed("assert", fmt::sprintf("file does not exist: %s", path));
    return succeeded("assert", fmt::sprintf("file exists: %s", path));
  }
  if (const auto path = paramOr(params, "file_absent"); !path.empty()) {
    // A path that cannot be examined counts as absent here.
    if (examinePath(path) != PathState::Exists) return succeeded("assert", fmt::sprintf("file absent: %s", path));
    return failed("assert", fmt::sprintf("file exists but should be absent: %s", path));
  }
  if (const auto expr = paramOr(params, "expr"); !expr.empty()) {
    if (evaluateSimpleExpr(expr)) return succeeded("assert", fmt::sprintf("assertion passed: %s", expr));
    return failed("assert", fmt::sprintf("assertion failed: %s", expr));
  }
  // equals must be non-empty to select this check; actual may be empty or missing and is then
  // compared as "".
  if (const auto equals = paramOr(params, "equals"); !equals.empty()) {
    const auto actual = paramOr(params, "actual");
    if (actual == equals) return succeeded("assert", quoteText(actual) + " == " + quoteText(equals));
    return failed("assert", "expected " + quoteText(equals) + ", got " + quoteText(actual));
  }
  return failed("assert", "no assertion condition specified");
}

std::optional<std::string> PlaybookEngine::writeRefusal(const std::string& path) const {
  // No write roots given: file steps may write anywhere.
  if (!gate_.writeRoots) return std::nullopt;
  const std::string outside = "path " + path + " is outside the host policy's write_roots";
  const auto target = fsPath(path);
  if (!target.is_absolute()) return outside;
  // Links in the existing part of either path are followed, so a link under a root cannot lead
  // a write elsewhere; Windows compares names without regard to case.
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(target, ec);
  if (ec) return outside;
  const bool windows = hostCommandDialect() == CommandDialect::Windows;
  for (const auto& root : *gate_.writeRoots) {
    const auto realRoot = std::filesystem::weakly_canonical(fsPath(root), ec);
    if (ec) continue;
    // Compares path components one by one: with root /srv/data, /srv/data/a.txt is inside, while
    // /srv/database differs at "database" and is outside.
    auto t = real.begin();
    bool under = true;
    for (auto r = realRoot.begin(); r != realRoot.end(); ++r, ++t) {
      if (r->empty()) continue;  // a root given with a trailing separator
      const std::string a = r->string(), b = t == real.end() ? std::string() : t->string();
      if (t == real.end() || !(windows ? equalFold(a, b) : a == b)) {
        under = false;
        break;
      }
    }
    // Strictly inside: the root itself is not a file to write.
    if (under && t != real.end()) return std::nullopt;
  }
  return outside;
}

// Returns at once when no sink was given, so no record is built.
void PlaybookEngine::emitPlaybookAudit(const PlaybookExecution& exec, const std::string& event) {
  if (!auditFn_) return;
  nlohmann::json rec;
  rec["@timestamp"] = formatRfc3339Nano(clock_.wallNow());
  rec["dataset"] = "playbook_execution";
  rec["event.kind"] = "event";
  rec["event.category"] = "process";
  rec["event.type"] = "info";
  rec["automation.playbook.name"] = exec.PlaybookName;
  rec["automation.playbook.execution_id"] = exec.ID;
  rec["event.action"] = event;
  rec["automation.playbook.status"] = exec.Status;
  rec["message"] = fmt::sprintf("Playbook %s: %s (status: %s)", exec.PlaybookName, event, exec.Status);
  if (!exec.Error.empty()) {
    rec["error.message"] = exec.Error;
    rec["log.level"] = "error";
  }
  callAuditSink(auditFn_, rec);
}

void PlaybookEngine::emitStepAudit(const PlaybookExecution& exec, const StepResult& result) {
  if (!auditFn_) return;
  nlohmann::json rec;
  rec["@timestamp"] = formatRfc3339Nano(clock_.wallNow());
  rec["dataset"] = "playbook_execution";
  rec["event.kind"] = "event";
  rec["event.category"] = "process";
  rec["event.type"] = "info";
  rec["automation.playbook.name"] = exec.PlaybookName;
  rec["automation.playbook.execution_id"] = exec.ID;
  rec["event.action"] = "playbook_step";
  rec["automation.playbook.step"] = result.Name;
  rec["automation.playbook.step_action"] = result.Action;
  rec["automation.playbook.step_status"] = result.Status;
  rec["automation.playbook.step_duration_ms"] = result.DurationMs;
  if (!result.Error.empty()) rec["error.message"] = result.Error;
  // Any step with an error text is logged at error level; others at info.
  rec["log.level"] = result.Error.empty() ? "info" : "error";
  rec["message"] = fmt::sprintf("Step %s (%s): %s", result.Name, result.Action, result.Status);
  callAuditSink(auditFn_, rec);
}

}  // namespace zarvo::automation
