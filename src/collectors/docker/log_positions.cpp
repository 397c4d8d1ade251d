/*
 * Keeps how far each container's log has been read and stores it as a JSON state file.
 * LogPosition::since picks the next read's start from the two stream marks, and LineGate::admit
 * checks each line of a read against its stream's mark and moves the mark forward. LogPositions
 * guards the map with mu_ and sets dirty_ only on a real change, so save writes just when needed.
 * toText and fromText convert between the map and the file text, and load replaces the map with
 * the file's content.
 */
#include "collectors/docker/log_positions.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/time_text.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::collectors::docker {

// The file name joined onto ZARVO_DATA_DIR, or onto the platform's default data folder when that
// variable gives nothing.
std::string logPositionsPath() {
  return platform::joinPath(Getenv("ZARVO_DATA_DIR", platform::defaultDataDir()), kLogPositionsFileName);
}

std::optional<WallTime> LogPosition::since() const {
  // A stream with no mark counts from `from`. If either side is still empty, the read must go back
  // to the log's beginning. Example: out.last 10:00:05, err.last empty, from 10:00:00 gives since
  // 10:00:00.
  const std::optional<WallTime> a = out.last ? out.last : from;
  const std::optional<WallTime> b = err.last ? err.last : from;
  if (!a || !b) return std::nullopt;
  return std::min(*a, *b);
}

// Example: out {10:00:05, 3}, err {10:00:02, 1}: err becomes {10:00:05, 0} and out stays as it is.
// The zero count makes the next read's gate admit every stderr line at 10:00:05.
void LogPosition::readToEnd() {
  std::optional<WallTime> newest = out.last;
  if (err.last && (!newest || *err.last > *newest)) newest = err.last;
  if (!newest) return;
  for (StreamMark* m : {&out, &err}) {
    if (!m->last || *m->last < *newest) *m = StreamMark{newest, 0};
  }
}

// The constructor loads the skip counters with each mark's atLast. So the first atLast lines at
// exactly the mark's time are dropped as already sent, and later ones at that time are counted.
// Example: mark {T, 2} and a read giving three lines at T: two are dropped and the third is
// admitted, making atLast 3.
bool LineGate::admit(LogPosition& p, platform::OutputStream stream, WallTime t) {
  const bool isOut = stream == platform::OutputStream::Stdout;
  StreamMark& mark = isOut ? p.out : p.err;
  std::int64_t& skip = isOut ? skipOut_ : skipErr_;
  if (p.from && t < *p.from) return false;
  if (mark.last) {
    if (t < *mark.last) return false;
    if (t == *mark.last) {
      if (skip > 0) {
        --skip;
        return false;
      }
      ++mark.atLast;
      return true;
    }
  }
  // A newer time, or a stream with no mark yet. Nothing at this time was sent before, so the skip
  // is cleared.
  mark = StreamMark{t, 1};
  skip = 0;
  return true;
}

namespace {

// Called only for a mark whose last is set; toText checks that first.
nlohmann::json markJson(const StreamMark& m) { return {{"time", formatRfc3339Nano(*m.last)}, {"count", m.atLast}}; }

// A missing key gives an empty mark, meaning nothing was sent on that stream. A non-object value,
// a missing or mistyped field, an unparseable time or a negative count set ok to false, and
// fromText then drops the entry. ok is never set back to true, so one failure covers both calls.
std::optional<StreamMark> markFrom(const nlohmann::json& doc, const char* key, bool& ok) {
  const auto it = doc.find(key);
  if (it == doc.end()) return StreamMark{};
  if (!it->is_object()) {
    ok = false;
    return std::nullopt;
  }
  const auto t = it->find("time");
  const auto n = it->find("count");
  if (t == it->end() || !t->is_string() || n == it->end() || !n->is_number_integer()) {
    ok = false;
    return std::nullopt;
  }
  auto when = parseRfc3339(t->get_ref<const std::string&>());
  if (!when || n->get<std::int64_t>() < 0) {
    ok = false;
    return std::nullopt;
  }
  return StreamMark{*when, n->get<std::int64_t>()};
}

}  // namespace

// Serialization failure gives an empty text; otherwise the text ends with a newline.
std::string LogPositions::toText(const std::map<std::string, LogPosition>& positions, WallTime now) {
  nlohmann::json containers = nlohmann::json::object();
  for (const auto& [id, p] : positions) {
    nlohmann::json entry = nlohmann::json::object();
    if (p.from) entry["from"] = formatRfc3339Nano(*p.from);
    if (p.out.last) entry["stdout"] = markJson(p.out);
    if (p.err.last) entry["stderr"] = markJson(p.err);
    containers[id] = std::move(entry);
  }
  const nlohmann::json doc = {{"containers", std::move(containers)}, {"updated_at", formatRfc3339Nano(now)}};
  auto text = toJson(doc);
  return text ? *text + "\n" : std::string();
}

std::map<std::string, LogPosition> LogPositions::fromText(const std::string& text) {
  std::map<std::string, LogPosition> out;
  // Parsing with exceptions off yields a discarded value for bad text. It is not an object, so the
  // result is an empty map.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  const auto containers = doc.find("containers");
  if (containers == doc.end() || !containers->is_object()) return out;
  for (auto it = containers->begin(); it != containers->end(); ++it) {
    if (!it->is_object()) continue;
    bool ok = true;
    LogPosition p;
    if (auto f = it->find("from"); f != it->end()) {
      auto when = f->is_string() ? parseRfc3339(f->get_ref<const std::string&>()) : std::nullopt;
      if (!when) continue;
      p.from = *when;
    }
    auto o = markFrom(*it, "stdout", ok);
    auto e = markFrom(*it, "stderr", ok);
    // When ok holds, both marks have values, so the dereferences below hold.
    if (!ok) continue;
    p.out = *o;
    p.err = *e;
    out.emplace(it.key(), p);
  }
  return out;
}

// A successful size query that reports no file means no state file, so the result is false.
// Otherwise the file counts as present: an unreadable one gives an empty map. dirty_ is cleared,
// so the next write waits for a change or a forced save.
bool LogPositions::load() {
  if (path_.empty()) return false;
  auto size = platform::fileSize(path_);
  if (size && !size->has_value()) return false;
  auto text = platform::readFile(path_);
  std::lock_guard lock(mu_);
  positions_ = text ? fromText(*text) : std::map<std::string, LogPosition>();
  dirty_ = false;
  return true;
}

std::optional<LogPosition> LogPositions::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

// Only a new id or a changed value marks the map dirty, so repeated identical puts cause no write.
void LogPositions::put(const std::string& id, const LogPosition& p) {
  std::lock_guard lock(mu_);
  auto [it, added] = positions_.try_emplace(id, p);
  if (!added) {
    if (it->second == p) return;
    it->second = p;
  }
  dirty_ = true;
}

void LogPositions::erase(const std::string& id) {
  std::lock_guard lock(mu_);
  if (positions_.erase(id) > 0) dirty_ = true;
}

std::vector<std::string> LogPositions::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(positions_.size());
  for (const auto& [id, p] : positions_) out.push_back(id);
  return out;
}

bool LogPositions::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_ && !path_.empty();
}

// The text is built and dirty_ is cleared under the lock; the slow file work runs outside it. A
// put during the write sets dirty_ again, and any failure sets it back so the next save retries.
Expected<void> LogPositions::save(WallTime now, bool force) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if ((!dirty_ && !force) || path_.empty()) return {};
    text = toText(positions_, now);
    dirty_ = false;
  }
  auto failed = [&](Error e) -> Expected<void> {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return fail(std::move(e));
  };
  if (auto r = platform::makeDirs(platform::dirName(path_)); !r) return failed(r.error());
  // A crash in the middle of a save must not leave a torn file, which the next start would read
  // as no positions and read every log from the start again: the new file replaces the old in
  // one rename.
  const std::string tmp = path_ + ".tmp";
  if (auto w = platform::writeFile(tmp, text); !w) return failed(w.error());
  if (auto r = platform::renameReplace(tmp, path_); !r) {
    (void)platform::removeFile(tmp);
    return failed(r.error());
  }
  return {};
}

}  // namespace zarvo::collectors::docker
