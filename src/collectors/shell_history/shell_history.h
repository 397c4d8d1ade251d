// The shell history collector: follows history files (by default a user's bash and zsh history)
// like a tail. Every 2 s it reads what was added since its last look and turns each command into
// a "shell_commands" event record in the primary queue.
//
// Positions. A file seen for the first time starts at its end: what it held then is never
// reported. From there on the position (with the file's identity and an anchor of the bytes
// just before it, see history_positions.h) is kept in a small file in the data folder, so that
// a restart of the collector or the agent goes on where it stopped. A position moves only once
// the queue took the records read up to it.
//
// Rewrites. Shells rewrite a history file that has reached its size limit: in place, or through
// a new file renamed over it. A file whose identity changed, that is shorter than the position,
// or whose bytes before the position are no longer those read there, is searched for the lines
// read last; reading goes on after them. When they cannot be found, nothing old is sent again:
// the collector goes on from the file's end and logs one line.
//
// Unfinished text. A line waits for its line feed (and a bash time line or a zsh command of
// several lines for the rest of it); if the file then stays as it is for 10 s, what is there is
// taken as it stands, once.
//
// Bounds and refusals. One pass reads at most 1 MiB of each file; a line over 64 KiB is skipped
// whole, with a warning. Files are opened through platform::UntrustedFile: what it refuses (not
// a regular file, or not its folder owner's when the agent runs as root) is skipped with one
// warning per path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collectors/shell_history/history_entries.h"
#include "collectors/shell_history/history_positions.h"
#include "control/mission_config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace zarvo::collectors {

// HOME (or, when it is unset or empty, this build's default home folder) joined to
// ".bash_history" and ".zsh_history", in this order.
std::vector<std::string> defaultHistoryPaths();

// The "paths" of the first mission, in mission order, whose "shell_commands" source is enabled
// with a non-empty path list; defaultHistoryPaths() when there is none or no document at all.
std::vector<std::string> getShellLogPaths(Missions& missions);

// The core append of a pass's lines for one file.
using ShellLineAppender = std::function<Expected<void>(const std::vector<std::string>& lines)>;

// One command's event record, serialised with the standard writer. The shell's own time of the
// command, when the history has one, goes to "process.start".
std::string shellCommandRecord(const std::string& path, const HistoryCommand& command, WallTime readAt);

// The read positions and one pass over the files: what the follow loop does on each tick.
// Thread-safety: one task.
class ShellHistoryTail {
 public:
  // positionsFile: where positions are kept across restarts (loaded here); empty keeps them in
  // memory only.
  ShellHistoryTail(std::vector<std::string> paths, Clock& clock, ShellLineAppender append, std::string positionsFile = {});

  // Visits the paths in order: a file seen for the first time only gets its position (its end);
  // otherwise what follows the position becomes records, appended together per file.
  void pass();

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  // What only this run of the collector knows of a file.
  struct Live {
    std::optional<std::uint64_t> heldSize;  // the file's size when unfinished text was first seen at its end
    MonoTime heldSince{};
    bool appendFailing = false;
    std::string refusal;  // the reason last warned about, until the file opens again
  };

  void passFile(const std::string& path);
  void savePositions();

  std::vector<std::string> paths_;
  Clock& clock_;
  ShellLineAppender append_;
  std::string positionsFile_;
  HistoryPositions positions_;
  std::map<std::string, Live> live_;
  bool dirty_ = false;
  bool saveFailing_ = false;
};

// The follow loop: logs the files it tails, then runs one pass on every 2 s tick (nothing before
// the first) until ctx ends. Blocks the calling task until then.
void startShellCollectorFiles(const Context& ctx, const std::vector<std::string>& paths, Clock& clock,
                              const ShellLineAppender& append, const std::string& positionsFile = {});

// Ignores the given paths and reads getShellLogPaths() afresh, then runs the follow loop.
void startShellCollector(const Context& ctx, const std::vector<std::string>& paths, Missions& missions,
                         Clock& clock, const ShellLineAppender& append, const std::string& positionsFile = {});

}  // namespace zarvo::collectors
