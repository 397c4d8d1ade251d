#include "collectors/docker/log_followers.h"

#include <algorithm>

#include "core/duration.h"
#include "core/env.h"
#include "core/time_text.h"
#include "pipeline/line_text.h"

namespace zarvo::collectors::docker {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRescanAfter = 30s;
constexpr Duration kFirstRestartDelay = 1s;
constexpr Duration kMaxRestartDelay = 30s;

// What one follower writes: its container's lines as records, its client's errors as agent logs.
struct FollowerOutput {
  const DockerDeps& deps;
  const std::string& id;
  const std::string& name;
  std::string tenantId;

  void line(platform::OutputStream stream, std::string_view text) const {
    if (stream == platform::OutputStream::Stderr) {
      const std::string_view t = pipeline::trimSpace(text);
      if (!t.empty()) dockerAgentLog(deps, "warn", "docker.logs stderr", {{"container.id", id}, {"message", std::string(t)}});
      return;
    }
    if (text.size() > kMaxDockerLineBytes) {
      dockerAgentLog(deps, "warn", "docker.logs line too long; skipped",
                     {{"container.id", id}, {"limit_bytes", static_cast<std::int64_t>(kMaxDockerLineBytes)}});
      return;
    }
    auto [when, message] = parseDockerLogLine(text, deps.clock->wallNow());
    nlohmann::json r = {{"@timestamp", formatRfc3339(when)},
                        {"dataset", "container.log"},
                        {"event.kind", "event"},
                        {"event.category", "container"},
                        {"event.type", "info"},
                        {"container.id", id},
                        {"message", std::move(message)}};
    if (!name.empty()) r["container.name"] = name;
    if (!tenantId.empty()) r["tenant_id"] = tenantId;
    deps.enqueue(r);
  }

  platform::ProcessSpec spec(std::vector<std::string> args) const {
    platform::ProcessSpec s;
    s.program = deps.program;
    s.args = std::move(args);
    s.stdoutMode = platform::OutputMode::Lines;
    s.stderrMode = platform::OutputMode::Lines;
    s.maxLineBytes = kMaxDockerLineBytes;
    s.cutLongLines = true;
    s.onLine = [this](platform::OutputStream stream, std::string_view text) { line(stream, text); };
    return s;
  }
};

std::vector<std::string> followArgs(const std::string& id) { return {"logs", "-f", "--tail", "0", "--timestamps", id}; }

}  // namespace

FollowerSettings FollowerSettings::read() {
  FollowerSettings s;
  s.maxFollowers = AtoiEnv("ZARVO_DOCKER_MAX_FOLLOWERS", 5);
  s.label = std::string(pipeline::trimSpace(Getenv("ZARVO_DOCKER_LOGS_LABEL", "")));
  s.onlyLabeled = switchEnv("ZARVO_DOCKER_LOGS_ONLY_LABELED", false);
  s.mode = wordEnv("ZARVO_DOCKER_FOLLOW_MODE", "burst");
  s.burstSince = DurationEnv("ZARVO_DOCKER_BURST_SINCE", 60s);
  s.attachExistingSince = DurationEnv("ZARVO_DOCKER_ATTACH_EXISTING_SINCE", 15s);
  s.burstFollow = DurationEnv("ZARVO_DOCKER_BURST_FOLLOW_SECS", 30s);
  return s;
}

std::pair<WallTime, std::string> parseDockerLogLine(std::string_view line, WallTime now) {
  const auto blank = line.find(' ');
  if (blank != std::string_view::npos && blank > 0) {
    if (auto t = parseRfc3339(line.substr(0, blank))) return {*t, std::string(pipeline::trimSpace(line.substr(blank + 1)))};
  }
  return {now, std::string(pipeline::trimSpace(line))};
}

void followContainerLogs(const Context& ctx, const DockerDeps& deps, const std::string& id, const std::string& name,
                         const std::string& mode, bool fromScan, Duration burstSince, Duration scanSince,
                         Duration liveWindow) {
  const FollowerOutput out{deps, id, name, Getenv("TENANT_ID", "")};
  if (mode == "burst") {
    const Duration backlog = fromScan && scanSince > Duration::zero() ? scanSince : burstSince;
    if (backlog > Duration::zero()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(backlog).count();
      (void)deps.runner->run(ctx, out.spec({"logs", "--since", std::to_string(secs) + "s", "--timestamps", id}));
    }
    if (liveWindow >= 1ns && !ctx.cancelled()) {
      platform::ProcessSpec live = out.spec(followArgs(id));
      live.timeLimit = liveWindow;  // the program is killed when the window ends
      (void)deps.runner->run(ctx, live);
    }
    return;
  }

  Duration delay = kFirstRestartDelay;
  while (!ctx.cancelled()) {
    const platform::ProcessResult r = deps.runner->run(ctx, out.spec(followArgs(id)));
    if (ctx.cancelled()) return;
    if (!r.started) {
      const std::string err = r.startError ? r.startError->text() : std::string();
      dockerAgentLog(deps, "error", err.rfind("pipe", 0) == 0 ? "docker.logs stdout pipe error" : "docker.logs start error",
                     {{"container.id", id}, {"error", err}});
    } else {
      dockerAgentLog(deps, "warn", "docker.logs stream ended; will retry",
                     {{"container.id", id}, {"backoff", formatDuration(delay)}});
    }
    if (deps.clock->sleepFor(ctx, delay) == SleepResult::Cancelled) return;
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

void LogFollowers::startFollower(const std::string& id, const std::string& name, bool fromScan) {
  if (id.empty()) return;
  Context follower = Context::background();
  {
    std::lock_guard lock(mu_);
    if (table_.contains(id)) return;
    if (settings_.mode == "stream" && settings_.maxFollowers > 0 &&
        static_cast<std::int64_t>(table_.size()) >= settings_.maxFollowers) {
      dockerAgentLog(deps_, "warn", "max docker log followers reached; skipping",
                     {{"container.id", id}, {"limit", settings_.maxFollowers}, {"mode", settings_.mode}});
      return;
    }
    follower = Context::withCancel(ctx_);
    table_.emplace(id, follower);
  }
  dockerAgentLog(deps_, "info", "starting docker log follower",
                 {{"container.id", id}, {"container.name", name}, {"mode", settings_.mode}, {"existing", fromScan}});
  if (!usableContainerId(id)) return;  // entered, so it is not tried again, but never passed to the client
  {
    std::lock_guard lock(liveMu_);
    ++live_;
  }
  deps_.tasks->spawn("dockerLogFollower", [this, deps = deps_, s = settings_, follower, id, name, fromScan] {
    followContainerLogs(follower, deps, id, name, s.mode, fromScan, s.burstSince, s.attachExistingSince, s.burstFollow);
    // Under the lock: the waiter cannot go on (and destroy this) before the notification is out.
    std::lock_guard lock(liveMu_);
    --live_;
    liveCv_.notify_all();
  });
}

void LogFollowers::scan() {
  const platform::ProcessResult r = runDockerCapture(ctx_, deps_, {"ps", "--format", "{{.ID}} {{.Names}}"});
  if (!r.succeeded()) {
    if (!ctx_.cancelled()) dockerAgentLog(deps_, "warn", "docker.ps failed", {{"error", runFailureText(r)}});
    return;
  }
  std::int64_t count = 0;
  for (const auto& [id, name] : parsePsLines(r.stdoutText)) {
    if (labelFilterOn() && !containerHasLabel(ctx_, deps_, id, settings_.label)) continue;
    startFollower(id, name, true);
    ++count;
  }
  dockerAgentLog(deps_, "info", "attachExisting enumerated containers", {{"count", count}});
}

void LogFollowers::handle(const DockerEvent& ev) {
  if (ev.Type != "container") return;
  if (ev.Action == "start") {
    if (labelFilterOn() && !containerHasLabel(ctx_, deps_, ev.ID, settings_.label)) return;
    startFollower(ev.ID, ev.Name, false);
  } else if (ev.Action == "die" || ev.Action == "stop" || ev.Action == "destroy") {
    {
      std::lock_guard lock(mu_);
      if (auto it = table_.find(ev.ID); it != table_.end()) {
        it->second.cancel();
        table_.erase(it);
      }
    }
    dockerAgentLog(deps_, "info", "stopped docker log follower", {{"container.id", ev.ID}});
  }
}

void LogFollowers::run(HandoverQueue& handover) {
  scan();
  for (;;) {
    DockerEvent ev;
    const auto w = handover.next(ctx_, *deps_.clock, kRescanAfter, ev);
    if (w == HandoverQueue::Wait::Cancelled) break;
    if (w == HandoverQueue::Wait::Timeout) {
      scan();
    } else {
      handle(ev);
    }
  }
  cancelAllAndWait();
}

LogFollowers::~LogFollowers() { cancelAllAndWait(); }

void LogFollowers::cancelAllAndWait() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, follower] : table_) follower.cancel();
    table_.clear();
  }
  // A cancelled follower's client is stopped by the runner within its kill grace.
  std::unique_lock lock(liveMu_);
  liveCv_.wait(lock, [&] { return live_ == 0; });
}

void runDockerLogFollowers(const Context& ctx, const DockerDeps& deps, HandoverQueue& handover) {
  LogFollowers followers(ctx, deps, FollowerSettings::read());
  followers.run(handover);
}

}  // namespace zarvo::collectors::docker
