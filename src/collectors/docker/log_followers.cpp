#include "collectors/docker/log_followers.h"

#include <algorithm>

#include "core/duration.h"
#include "core/env.h"
#include "core/time_text.h"
#include "pipeline/line_text.h"
#include "platform/build_info.h"

namespace zarvo::collectors::docker {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRescanAfter = 30s;
constexpr Duration kFirstRestartDelay = 1s;
constexpr Duration kMaxRestartDelay = 30s;
constexpr Duration kSaveEvery = 1s;
// The engine sets a run's start time once the container's process runs, which can be after its
// first lines were timed: a read of a stopped container's last run starts this much earlier.
constexpr Duration kStartSlack = 1s;
// After a die, stop or destroy, a read that has not ended by itself this long after is cut.
constexpr Duration kDrainLimit = 30s;

const char* streamName(platform::OutputStream s) { return s == platform::OutputStream::Stdout ? "stdout" : "stderr"; }

// One container's reads: its lines as records past its position, the client's own lines as
// agent logs.
class Reader {
 public:
  Reader(const DockerDeps& deps, LogPositions& positions, const FollowJob& job)
      : deps_(deps), positions_(positions), job_(job), tenantId_(Getenv("TENANT_ID", "")) {}

  struct Outcome {
    platform::ProcessResult r;
    std::string lastCliLine;  // the client's own last error line
  };

  // One "docker logs" run from p on (p moves past every line sent); with follow, "-f" under the
  // time limit (zero: none). A run that ends by itself has written the log to its end.
  Outcome read(const Context& ctx, LogPosition& p, bool follow, Duration timeLimit) {
    std::vector<std::string> args = {"logs"};
    if (follow) args.emplace_back("-f");
    if (auto since = p.since()) {
      args.emplace_back("--since");
      args.push_back(formatRfc3339Nano(*since));
    }
    args.emplace_back("--timestamps");
    args.push_back(job_.id);

    Outcome o;
    LineGate gate(p);
    platform::ProcessSpec s;
    s.program = deps_.program;
    s.args = std::move(args);
    s.timeLimit = timeLimit;
    s.stdoutMode = platform::OutputMode::Lines;
    s.stderrMode = platform::OutputMode::Lines;
    s.maxLineBytes = kMaxDockerLineBytes;
    s.cutLongLines = true;
    s.onLine = [&](platform::OutputStream stream, std::string_view text) {
      if (text.size() > kMaxDockerLineBytes) {
        dockerAgentLog(deps_, "warn", "docker.logs line too long; skipped",
                       {{"container.id", job_.id}, {"limit_bytes", static_cast<std::int64_t>(kMaxDockerLineBytes)}});
        return;
      }
      auto split = splitTimestampedLine(text);
      if (!split) {
        if (stream == platform::OutputStream::Stderr) {
          const std::string_view t = pipeline::trimSpace(text);
          if (t.empty()) return;
          o.lastCliLine = std::string(t);
          dockerAgentLog(deps_, "warn", "docker.logs stderr", {{"container.id", job_.id}, {"stderr", o.lastCliLine}});
          return;
        }
        record(deps_.clock->wallNow(), std::string(pipeline::trimSpace(text)), stream);
        return;
      }
      if (!gate.admit(p, stream, split->first)) return;
      record(split->first, std::move(split->second), stream);
      positions_.put(job_.id, p);
    };
    o.r = deps_.runner->run(ctx, s);
    if (o.r.succeeded()) {
      p.readToEnd();
      positions_.put(job_.id, p);
    }
    return o;
  }

 private:
  void record(WallTime when, std::string message, platform::OutputStream stream) const {
    nlohmann::json r = {{"@timestamp", formatRfc3339(when)},
                        {"dataset", "container.log"},
                        {"event.kind", "event"},
                        {"event.category", "container"},
                        {"event.type", "info"},
                        {"container.id", job_.id},
                        {"message", std::move(message)},
                        {"stream", streamName(stream)}};
    if (!job_.name.empty()) r["container.name"] = job_.name;
    if (!tenantId_.empty()) r["tenant_id"] = tenantId_;
    deps_.enqueue(r);
  }

  const DockerDeps& deps_;
  LogPositions& positions_;
  const FollowJob& job_;
  const std::string tenantId_;
};

// The oldest line time of the container's current run (of its last run, once it stopped):
// past its previous run's end while it runs; empty when all of its log is that run's.
std::optional<WallTime> currentRunFloor(const ContainerState& st) {
  if (!st.answered || st.gone) return std::nullopt;
  if (st.running) return st.finishedAt;
  if (st.startedAt) return *st.startedAt - kStartSlack;
  return std::nullopt;
}

// p with nothing older than floor left to read.
void raiseTo(LogPosition& p, WallTime floor) {
  if (!p.from || *p.from < floor) p.from = floor;
  for (StreamMark* m : {&p.out, &p.err}) {
    if (m->last && *m->last < floor) *m = StreamMark{};
  }
}

// Where the next pass starts: the stored position, or one at the container's current run (no
// further back than the job's backlog, when it has one). Burst mode's backlog bounds a stored
// position too: each start gets its own backlog, never less than what came after the position.
LogPosition startPosition(const DockerDeps& deps, LogPositions& positions, const FollowJob& job, const ContainerState& st) {
  std::optional<LogPosition> stored = positions.get(job.id);
  const bool burst = job.mode == "burst";
  if (stored && !burst) return *stored;
  LogPosition p = stored.value_or(LogPosition{});
  std::optional<WallTime> floor = currentRunFloor(st);
  if (job.backlog) {
    const WallTime back = deps.clock->wallNow() - std::max(*job.backlog, Duration::zero());
    if (!floor || *floor < back) floor = back;
  }
  if (floor) {
    raiseTo(p, *floor);
  } else if (!stored) {
    p.from.reset();
  }
  return p;
}

std::optional<WallTime> burstPass(const Context& ctx, const DockerDeps& deps, LogPositions& positions,
                                  const FollowJob& job, FollowSignals& signals) {
  const ContainerState st = inspectContainerState(ctx, deps, job.id);
  if (st.gone || ctx.cancelled()) return st.startedAt;
  LogPosition p = startPosition(deps, positions, job, st);
  positions.put(job.id, p);  // where it began is kept even when no line comes
  Reader reader(deps, positions, job);
  if (job.liveWindow < 1ns) {
    (void)reader.read(ctx, p, false, {});
    return st.startedAt;
  }
  // One read for the backlog and the live window: a second read after the first would leave a
  // gap between the two, or read some lines twice.
  const Reader::Outcome o = reader.read(ctx, p, true, job.liveWindow);
  // The container stopped as the window closed: what is left of its log, once.
  if (o.r.killedByTimeLimit && signals.ended() && !ctx.cancelled()) (void)reader.read(ctx, p, false, {});
  return st.startedAt;
}

std::optional<WallTime> streamPass(const Context& ctx, const DockerDeps& deps, LogPositions& positions,
                                   const FollowJob& job, FollowSignals& signals) {
  ContainerState st = inspectContainerState(ctx, deps, job.id);
  if (ctx.cancelled()) return st.startedAt;
  if (st.gone) {
    positions.erase(job.id);
    return st.startedAt;
  }
  LogPosition p = startPosition(deps, positions, job, st);
  positions.put(job.id, p);  // where it began is kept even when no line comes
  Reader reader(deps, positions, job);
  Duration delay = kFirstRestartDelay;
  while (!ctx.cancelled()) {
    (void)signals.takeStart();  // this read covers any start before it
    const Reader::Outcome o = reader.read(ctx, p, true, {});
    if (ctx.cancelled()) return st.startedAt;
    if (!o.r.started) {
      const std::string err = o.r.startError ? o.r.startError->text() : std::string();
      dockerAgentLog(deps, "error", err.rfind("pipe", 0) == 0 ? "docker.logs stdout pipe error" : "docker.logs start error",
                     {{"container.id", job.id}, {"error", err}});
    } else {
      st = inspectContainerState(ctx, deps, job.id);
      if (ctx.cancelled()) return st.startedAt;
      if (st.gone) {
        positions.erase(job.id);
        return st.startedAt;
      }
      // A stopped container's read ends once its log is written to the end: nothing is left.
      if (st.answered && !st.running) return st.startedAt;
      if (signals.takeStart()) continue;  // it restarted while the read ran: read on at once
      dockerAgentLog(deps, "warn", "docker.logs stream ended; will retry",
                     {{"container.id", job.id},
                      {"backoff", formatDuration(delay)},
                      {"error", streamEndCause(o.r, o.lastCliLine)}});
    }
    if (deps.clock->sleepFor(ctx, delay) == SleepResult::Cancelled) return st.startedAt;
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
  return st.startedAt;
}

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
  s.positionsPath = logPositionsPath();
  return s;
}

std::optional<std::pair<WallTime, std::string>> splitTimestampedLine(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  auto t = parseRfc3339(line.substr(0, blank));
  if (!t) return std::nullopt;
  return std::pair<WallTime, std::string>(*t, std::string(pipeline::trimSpace(line.substr(blank + 1))));
}

std::pair<WallTime, std::string> parseDockerLogLine(std::string_view line, WallTime now) {
  if (auto split = splitTimestampedLine(line)) return std::move(*split);
  return {now, std::string(pipeline::trimSpace(line))};
}

void FollowSignals::startSeen() {
  std::lock_guard lock(mu_);
  start_ = true;
  ended_ = false;
}

void FollowSignals::endSeen() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

bool FollowSignals::takeStart() {
  std::lock_guard lock(mu_);
  return std::exchange(start_, false);
}

bool FollowSignals::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<WallTime> followContainerLogs(const Context& ctx, const DockerDeps& deps, LogPositions& positions,
                                            const FollowJob& job, FollowSignals& signals) {
  if (job.mode == "burst") return burstPass(ctx, deps, positions, job, signals);
  return streamPass(ctx, deps, positions, job, signals);
}

LogFollowers::LogFollowers(const Context& ctx, DockerDeps deps, FollowerSettings settings)
    : ctx_(ctx), deps_(std::move(deps)), settings_(std::move(settings)), positions_(settings_.positionsPath) {
  firstStart_ = !positions_.load();
  lastSave_ = deps_.clock->monotonicNow();
  // The state file is there from now on, so the next start knows it is not the first.
  if (firstStart_ && !settings_.positionsPath.empty()) savePositions(true);
}

void LogFollowers::startFollower(const std::string& id, const std::string& name, bool fromScan) {
  if (id.empty()) return;
  auto slot = std::make_shared<Slot>();
  FollowJob job{id, name, settings_.mode, fromScan, std::nullopt, settings_.burstFollow};
  if (settings_.mode == "burst") {
    job.backlog = fromScan && settings_.attachExistingSince > Duration::zero() ? settings_.attachExistingSince
                                                                               : settings_.burstSince;
  } else if (fromScan && firstStart_ && !scanned_) {
    job.backlog = settings_.attachExistingSince;  // running before the collectors ever followed here
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = table_.find(id); it != table_.end()) {
      // Started again while its follower still reads: that follower reads the new run too.
      if (!fromScan && !it->second->done) it->second->signals.startSeen();
      return;
    }
    if (settings_.mode == "stream" && settings_.maxFollowers > 0 &&
        static_cast<std::int64_t>(table_.size()) >= settings_.maxFollowers) {
      dockerAgentLog(deps_, "warn", "max docker log followers reached; skipping",
                     {{"container.id", id}, {"limit", settings_.maxFollowers}, {"mode", settings_.mode}});
      return;
    }
    slot->ctx = Context::withCancel(ctx_);
    table_.emplace(id, slot);
  }
  dockerAgentLog(deps_, "info", "starting docker log follower",
                 {{"container.id", id}, {"container.name", name}, {"mode", settings_.mode}, {"existing", fromScan}});
  if (!usableContainerId(id)) return;  // entered, so it is not tried again, but never passed to the client
  {
    std::lock_guard lock(liveMu_);
    ++live_;
  }
  deps_.tasks->spawn("dockerLogFollower", [this, job, slot]() mutable {
    for (;;) {
      const std::optional<WallTime> run = followContainerLogs(slot->ctx, deps_, positions_, job, slot->signals);
      bool again = false;
      if (!slot->ctx.cancelled() && slot->signals.takeStart()) {
        // A start event after this pass began: a pass for the new run, unless it is the start of
        // the run just read, come late (a scan finds a container before the events stream's
        // look-back hands its start over).
        const ContainerState st = inspectContainerState(slot->ctx, deps_, job.id);
        again = !(st.running && run && st.startedAt == run);
      }
      std::lock_guard lock(mu_);
      again = !slot->ctx.cancelled() && (again || slot->signals.takeStart());
      if (again) {
        job.fromScan = false;
        if (job.mode == "burst") job.backlog = settings_.burstSince;
        continue;
      }
      followerDone(job.id, slot);
      break;
    }
    // Under the lock: the waiter cannot go on (and destroy this) before the notification is out.
    std::lock_guard lock(liveMu_);
    --live_;
    liveCv_.notify_all();
  });
}

// Called with mu_ held, once a follower's work is over.
void LogFollowers::followerDone(const std::string& id, const std::shared_ptr<Slot>& slot) {
  const auto it = table_.find(id);
  if (it == table_.end() || it->second != slot) return;
  if (settings_.mode == "burst" && !slot->signals.ended() && !slot->ctx.cancelled()) {
    slot->done = true;  // collected for this start: the entry waits for die, stop or destroy
    return;
  }
  table_.erase(it);
  if (slot->gone) positions_.erase(id);
}

void LogFollowers::settlePositions(const std::set<std::string>& running) {
  NameCache names;
  for (const std::string& id : positions_.ids()) {
    if (running.contains(id) || ctx_.cancelled()) continue;
    const ContainerState st = inspectContainerState(ctx_, deps_, id);
    if (st.gone) {
      positions_.erase(id);
      continue;
    }
    // A stopped container keeps its position: a start event of its last run may still come (the
    // events stream looks back), and must not read that run again.
    if (!st.answered || st.running || settings_.mode == "burst") continue;
    // Stopped while the agent was away: the rest of its log, from its position on.
    FollowJob job{id, resolveContainerName(ctx_, deps_, id, names), settings_.mode, true, std::nullopt, {}};
    if (auto p = positions_.get(id)) {
      Reader reader(deps_, positions_, job);
      (void)reader.read(ctx_, *p, false, {});
    }
  }
}

void LogFollowers::scan() {
  const platform::ProcessResult r =
      runDockerCapture(ctx_, deps_, {"ps", "--no-trunc", "--format", "{{.ID}} {{.Names}}"});
  if (!r.succeeded()) {
    if (!ctx_.cancelled()) dockerAgentLog(deps_, "warn", "docker.ps failed", {{"error", runFailureText(r)}});
    return;
  }
  const auto listed = parsePsLines(r.stdoutText);
  if (!scanned_) {
    std::set<std::string> running;
    for (const auto& [id, name] : listed) running.insert(id);
    settlePositions(running);
  }
  std::int64_t count = 0;
  for (const auto& [id, name] : listed) {
    if (labelFilterOn() && !containerHasLabel(ctx_, deps_, id, settings_.label)) continue;
    startFollower(id, name, true);
    ++count;
  }
  scanned_ = true;
  dockerAgentLog(deps_, "info", "attachExisting enumerated containers", {{"count", count}});
}

void LogFollowers::handle(const DockerEvent& ev) {
  if (ev.Type != "container") return;
  if (ev.Action == "start") {
    if (labelFilterOn() && !containerHasLabel(ctx_, deps_, ev.ID, settings_.label)) return;
    startFollower(ev.ID, ev.Name, false);
  } else if (ev.Action == "die" || ev.Action == "stop" || ev.Action == "destroy") {
    const bool destroyed = ev.Action == "destroy";
    {
      std::lock_guard lock(mu_);
      if (auto it = table_.find(ev.ID); it != table_.end()) {
        Slot& slot = *it->second;
        if (slot.done) {
          table_.erase(it);
          if (destroyed) positions_.erase(ev.ID);
        } else {
          // Its read ends by itself once the stopped container's log is written to the end.
          slot.signals.endSeen();
          slot.endedAt = deps_.clock->monotonicNow();
          slot.gone = slot.gone || destroyed;
        }
      } else if (destroyed) {
        positions_.erase(ev.ID);
      }
    }
    dockerAgentLog(deps_, "info", "stopped docker log follower", {{"container.id", ev.ID}});
  }
}

void LogFollowers::cutLongDrains() {
  const MonoTime now = deps_.clock->monotonicNow();
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : table_) {
    if (slot->endedAt && slot->signals.ended() && now - *slot->endedAt >= kDrainLimit) slot->ctx.cancel();
  }
}

void LogFollowers::savePositions(bool now) {
  const MonoTime at = deps_.clock->monotonicNow();
  if (!now && at - lastSave_ < kSaveEvery) return;
  if (!now && !positions_.dirty()) return;
  lastSave_ = at;
  auto r = positions_.save(deps_.clock->wallNow(), now);
  if (!r) {
    if (!saveFailed_) {
      dockerAgentLog(deps_, "warn", "docker log positions not saved", {{"error", r.error().text()}});
    }
    saveFailed_ = true;
  } else {
    saveFailed_ = false;
  }
}

void LogFollowers::run(HandoverQueue& handover) {
  Clock& clock = *deps_.clock;
  scan();
  MonoTime rescanAt = clock.monotonicNow() + kRescanAfter;
  for (;;) {
    const MonoTime now = clock.monotonicNow();
    Duration wait = std::max(Duration::zero(), rescanAt - now);
    if (positions_.dirty()) wait = std::min(wait, std::max(Duration::zero(), lastSave_ + kSaveEvery - now));
    DockerEvent ev;
    const auto w = handover.next(ctx_, clock, wait, ev);
    if (w == HandoverQueue::Wait::Cancelled) break;
    if (w == HandoverQueue::Wait::Event) {
      handle(ev);
      rescanAt = clock.monotonicNow() + kRescanAfter;  // a fresh 30 s after every hand-over event
    } else if (clock.monotonicNow() >= rescanAt) {
      scan();
      rescanAt = clock.monotonicNow() + kRescanAfter;
    }
    cutLongDrains();
    savePositions();
  }
  cancelAllAndWait();
  savePositions(true);
}

LogFollowers::~LogFollowers() { cancelAllAndWait(); }

void LogFollowers::cancelAllAndWait() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : table_) slot->ctx.cancel();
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
