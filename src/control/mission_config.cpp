/*
 * Decodes the backend's agent configuration document and keeps the newest one in force.
 * decodeAgentConfig walks the JSON by hand through the jsondecode helpers and fails on the first
 * bad field. syncAgentConfig takes a ticket from Missions before fetching, so a fetch that
 * finishes after a newer one is discarded. Missions answers collection questions from the stored
 * document. configSyncLoop runs the first sync after a short delay and then on a fixed-rate
 * schedule.
 */
#include "control/mission_config.h"

#include <nlohmann/json.hpp>

#include <set>

#include "core/json_decode.h"
#include "core/log.h"
#include "core/settings.h"

namespace zarvo {

namespace {

using nlohmann::json;
namespace jd = jsondecode;

// Returns the first failing step's error from the enclosing function, which must itself return an
// Expected; r_ lives only inside the if.
#define ZARVO_TRY(expr)                      \
  do {                                       \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

Expected<LogSourceConfig> decodeSource(const json& v) {
  LogSourceConfig s;
  ZARVO_TRY(jd::expectObject(v, "LogSourceConfig"));
  ZARVO_TRY(jd::readBool(v, "enabled", s.Enabled));
  ZARVO_TRY(jd::readStringList(v, "paths", s.Paths));
  ZARVO_TRY(jd::readStringList(v, "patterns", s.Patterns));
  ZARVO_TRY(jd::readStringList(v, "exclude_patterns", s.ExcludePatterns));
  ZARVO_TRY(jd::readStringList(v, "container_filter", s.ContainerFilter));
  ZARVO_TRY(jd::readBool(v, "follow", s.Follow));
  ZARVO_TRY(jd::readString(v, "interval", s.Interval));
  return s;
}

Expected<MissionConfig> decodeMissionConfig(const json& v) {
  MissionConfig c;
  ZARVO_TRY(jd::expectObject(v, "MissionConfig"));
  // An absent or null log_sources leaves the optional empty, which gate and shouldCollectLogs
  // treat as a mission without sources; any other non-object is refused with a decode error.
  if (const json* ls = jd::member(v, "log_sources"); ls != nullptr && !ls->is_null()) {
    if (!ls->is_object()) return fail(Error::invalidArgument("json: cannot unmarshal " + std::string(ls->type_name()) +
                                                             " into field log_sources"));
    std::map<std::string, LogSourceConfig> m;
    for (auto it = ls->begin(); it != ls->end(); ++it) {
      auto s = decodeSource(it.value());
      if (!s) return fail(s.error());
      m[it.key()] = std::move(*s);
    }
    c.LogSources = std::move(m);
  }
  ZARVO_TRY(jd::readString(v, "collection_interval", c.CollectionInterval));
  ZARVO_TRY(jd::readString(v, "max_file_size", c.MaxFileSize));
  ZARVO_TRY(jd::readInt(v, "tail_lines", c.TailLines));
  ZARVO_TRY(jd::readInt(v, "batch_size", c.BatchSize));
  ZARVO_TRY(jd::readBool(v, "compression", c.Compression));
  return c;
}

Expected<Mission> decodeMission(const json& v) {
  Mission m;
  ZARVO_TRY(jd::expectObject(v, "Mission"));
  ZARVO_TRY(jd::readString(v, "id", m.ID));
  ZARVO_TRY(jd::readString(v, "name", m.Name));
  ZARVO_TRY(jd::readString(v, "description", m.Description));
  if (const json* c = jd::member(v, "config"); c != nullptr && !c->is_null()) {
    auto mc = decodeMissionConfig(*c);
    if (!mc) return fail(mc.error());
    m.Config = std::move(*mc);
  }
  ZARVO_TRY(jd::readString(v, "created_at", m.CreatedAt));
  ZARVO_TRY(jd::readString(v, "updated_at", m.UpdatedAt));
  return m;
}

}  // namespace

Expected<AgentConfig> decodeAgentConfig(std::string_view body) {
  // Parsing runs without exceptions: malformed text yields a discarded value, which is reported as
  // one generic error.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return fail(Error::invalidArgument("invalid JSON document"));
  AgentConfig c;
  ZARVO_TRY(jd::expectObject(v, "AgentConfig"));
  ZARVO_TRY(jd::readString(v, "agent_id", c.AgentID));
  if (const json* ms = jd::member(v, "missions"); ms != nullptr && !ms->is_null()) {
    if (!ms->is_array()) {
      return fail(Error::invalidArgument("json: cannot unmarshal " + std::string(ms->type_name()) +
                                         " into field missions"));
    }
    // One bad mission fails the whole document, and nothing partial is returned.
    for (const auto& e : *ms) {
      auto m = decodeMission(e);
      if (!m) return fail(m.error());
      c.Missions.push_back(std::move(*m));
    }
  }
  ZARVO_TRY(jd::readString(v, "synced_at", c.SyncedAt));
  return c;
}

// True when any mission has any of the named sources enabled; a name missing from a mission's
// sources counts as disabled.
bool Missions::gate(std::initializer_list<const char*> names) const {
  const auto doc = core_.get();
  if (!doc) return false;
  for (const auto& m : doc->Missions) {
    if (!m.Config.LogSources) continue;
    for (const char* name : names) {
      auto it = m.Config.LogSources->find(name);
      if (it != m.Config.LogSources->end() && it->second.Enabled) return true;
    }
  }
  return false;
}

bool Missions::shouldCollectLogs() const {
  const auto doc = core_.get();
  if (!doc) {
    plainlog::debugf("no mission config loaded yet - skipping log collection");
    return false;
  }
  if (doc->Missions.empty()) {
    plainlog::debugf("no missions assigned to this agent - logs will NOT be collected");
    return false;
  }
  for (const auto& m : doc->Missions) {
    if (!m.Config.LogSources) continue;
    for (const auto& [name, src] : *m.Config.LogSources) {
      if (src.Enabled) return true;
    }
  }
  plainlog::write("WARNING: No enabled log sources in any mission - logs will NOT be collected");
  return false;
}

std::uint64_t Missions::beginSync() {
  std::lock_guard lock(syncMu_);
  return ++nextTicket_;
}

bool Missions::applyIfNewest(std::uint64_t ticket, const std::shared_ptr<const AgentConfig>& doc) {
  std::lock_guard lock(syncMu_);
  // Example: syncs A (ticket 1) and B (ticket 2) start, and B finishes first, setting
  // appliedTicket_ to 2. When A's fetch then ends, its document is refused here.
  if (ticket < appliedTicket_) return false;
  appliedTicket_ = ticket;
  // The member and the setting are updated together under syncMu_, so two applies cannot
  // interleave their writes.
  core_.set(doc);
  SetMissionConfig(doc);
  return true;
}

Expected<void> syncAgentConfig(Missions& missions, const ConfigFetcher& fetch, const std::function<void()>& reconcile) {
  const std::uint64_t ticket = missions.beginSync();
  auto fetched = fetch();
  if (!fetched) return fail(fetched.error());
  auto doc = std::make_shared<const AgentConfig>(std::move(*fetched));
  // A refused apply is not an error: a newer document is already in force, and reconcile is not
  // run for this one.
  if (!missions.applyIfNewest(ticket, doc)) {
    plainlog::debugf("mission configuration fetched before the one in force: not applied");
    return {};
  }

  plainlog::logf("loaded %d missions from backend", static_cast<int>(doc->Missions.size()));
  std::set<std::string> active;
  for (const auto& m : doc->Missions) {
    plainlog::logf("  mission: %s", m.Name);
    if (!m.Config.LogSources) {
      plainlog::write("    - WARNING: no log_sources in config");
      continue;
    }
    for (const auto& [name, src] : *m.Config.LogSources) {
      plainlog::logf("    - log source: %s (enabled=%s, interval=%s)", name, src.Enabled ? "true" : "false",
                     src.Interval);
      // A mission counts as active when at least one of its sources is enabled; the std::set keeps
      // the names sorted and unique for the status line.
      if (src.Enabled) active.insert(m.Name);
    }
  }
  if (active.empty()) {
    plainlog::write("Collection status: keine Mission aktiv");
  } else {
    std::string names;
    for (const auto& n : active) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    plainlog::logf("Collection status: %s", names);
  }
  // reconcile is optional and runs only after a document has been applied.
  if (reconcile) reconcile();
  return {};
}

void configSyncLoop(const Context& ctx, Clock& clock, Duration interval, const std::function<Expected<void>()>& sync) {
  interval = positiveOr(interval, std::chrono::seconds(300));
  // The first sync waits 10 s, and the loop ends at once if ctx is cancelled during that wait.
  if (clock.sleepFor(ctx, std::chrono::seconds(10)) == SleepResult::Cancelled) return;
  if (auto r = sync(); !r) {
    plainlog::logf("initial config sync error: %s", r.error().text());
  } else {
    plainlog::write("agent configuration synced successfully");
  }
  // A fixed-rate ticker from here on: a sync that overruns its period leaves one tick pending,
  // which fires at once; the ticks missed beyond it are dropped.
  const MonoTime origin = clock.monotonicNow();
  // Tick k is due at origin + k*interval, with origin taken after the first sync, not at the start
  // of the loop.
  std::int64_t k = 1;
  bool pending = false;
  for (;;) {
    if (pending) {
      // A pending tick runs without waiting, but cancellation is still checked so the loop can
      // end.
      if (ctx.cancelled()) return;
    } else if (clock.sleepUntil(ctx, origin + k * interval) == SleepResult::Cancelled) {
      return;
    }
    if (auto r = sync(); !r) {
      plainlog::logf("config sync error: %s", r.error().text());
    } else {
      plainlog::debugf("agent configuration refreshed");
    }
    // Example with a 300 s interval and k=1: the sync that starts at 300 s lasts until 950 s. due
    // = 950/300 = 3, so pending is true (3 >= 2) and k becomes 4. The next sync runs at once, the
    // ticks due at 600 s and 900 s are dropped, and the wait after it lasts until 1200 s.
    const std::int64_t due = (clock.monotonicNow() - origin) / interval;
    pending = due >= k + 1;
    k = due + 1;
  }
}

}  // namespace zarvo
