// How far each container's log has been read, so that a follower resumes where the last read
// stopped (after its stream ended, the container restarted, or the agent restarted) and sends no
// line twice.
//
// "docker logs --since T" gives every line whose time is T or later, on both streams; the client
// writes the container's standard output and standard error to two pipes, so the lines of one
// stream arrive in order but not in step with the other's. A position therefore keeps, per
// stream, the newest line time sent and how many of that stream's lines carried exactly that
// time; the next read asks for the older of the two, and drops what each stream already sent.
//
// State file (the data folder's docker_log_positions.json), rewritten whole through a temporary
// file and a rename, so a crash leaves the old or the new text:
//   {"containers":{"<id>":{"from":"<time>","stdout":{"time":"<time>","count":N},"stderr":{...}}},
//    "updated_at":"<time>"}
// Times are RFC 3339 with nanoseconds. "from" is where the first read began (left out: the log's
// beginning); a stream without a line sent yet is left out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/process.h"

namespace zarvo::collectors::docker {

inline constexpr const char* kLogPositionsFileName = "docker_log_positions.json";

// The state file's place: the data folder (ZARVO_DATA_DIR, else the build's default).
std::string logPositionsPath();

struct StreamMark {
  std::optional<WallTime> last;  // the newest line time sent from the stream
  std::int64_t atLast = 0;       // how many of its lines had exactly that time
  bool operator==(const StreamMark&) const = default;
};

struct LogPosition {
  std::optional<WallTime> from;  // where the first read began; empty: the log's beginning
  StreamMark out, err;
  bool operator==(const LogPosition&) const = default;

  // The "--since" of the next read: the older of the two streams' marks, a stream without one
  // counting from `from`; empty: from the log's beginning.
  std::optional<WallTime> since() const;
  // A read ran to the log's end (the client exited by itself): no line of either stream is older
  // than the newest line sent and unread, so both streams may resume from there.
  void readToEnd();
};

// Decides, line by line, which lines of one read are new, and moves the position past them: a
// line older than its stream's mark (or than `from`) was sent before, and so were the first
// `atLast` lines at the mark's exact time.
// Thread-safety: one task.
class LineGate {
 public:
  explicit LineGate(const LogPosition& p) : skipOut_(p.out.atLast), skipErr_(p.err.atLast) {}
  // True when the line is new; then p counts it as sent.
  bool admit(LogPosition& p, platform::OutputStream stream, WallTime t);

 private:
  std::int64_t skipOut_, skipErr_;
};

// The positions of every followed container, and their state file.
// Thread-safety: any thread; guarded by mu_.
class LogPositions {
 public:
  // path empty: kept in memory only.
  explicit LogPositions(std::string path) : path_(std::move(path)) {}

  // Reads the state file. False when there is none: the collectors never followed logs with this
  // data folder. A file that cannot be read or parsed counts as present and empty, and is replaced
  // at the next save. Entries that do not parse are dropped.
  bool load();

  std::optional<LogPosition> get(const std::string& id) const;
  void put(const std::string& id, const LogPosition& p);
  void erase(const std::string& id);
  std::vector<std::string> ids() const;
  bool dirty() const;
  // Writes the state file when something changed since the last save (or always, with force);
  // the write's error, after which the next save tries again.
  Expected<void> save(WallTime now, bool force = false);

  // The state file's text, and its reading (both exposed for tests).
  static std::string toText(const std::map<std::string, LogPosition>& positions, WallTime now);
  static std::map<std::string, LogPosition> fromText(const std::string& text);

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, LogPosition> positions_;
  bool dirty_ = false;
};

}  // namespace zarvo::collectors::docker
