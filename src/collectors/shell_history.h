// The shell history collector: follows history files (by default a user's bash and zsh history)
// like a tail. Every 2 s it reads the lines appended since its last look and turns each
// non-blank line into a "shell_commands" event record in the primary queue.
//
// Read positions live in memory only, for the life of the task: content present when a file is
// first seen is never reported, and neither are lines written while the collector was stopped.
// A file that shrinks below its position yields nothing until it grows past that position again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// The core append of a pass's lines; its result is not examined.
using ShellLineAppender = std::function<Expected<void>(const std::vector<std::string>& lines)>;

// One history line's event record, serialised with the standard writer.
std::string shellCommandRecord(const std::string& path, const std::string& command, WallTime readAt);

// The read positions and one pass over the files: what the follow loop does on each tick.
// Thread-safety: one task.
class ShellHistoryTail {
 public:
  ShellHistoryTail(std::vector<std::string> paths, Clock& clock, ShellLineAppender append)
      : paths_(std::move(paths)), clock_(clock), append_(std::move(append)) {}

  // Visits the paths in order: a file seen for the first time only gets its position (its end);
  // otherwise the lines after the position become records, appended together per file.
  void pass();

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  void passFile(const std::string& path);

  std::vector<std::string> paths_;
  Clock& clock_;
  ShellLineAppender append_;
  std::map<std::string, std::int64_t> positions_;
};

// The follow loop: logs the files it tails, then runs one pass on every 2 s tick (nothing before
// the first) until ctx ends. Blocks the calling task until then.
void startShellCollectorFiles(const Context& ctx, const std::vector<std::string>& paths, Clock& clock,
                              const ShellLineAppender& append);

// Ignores the given paths and reads getShellLogPaths() afresh, then runs the follow loop.
void startShellCollector(const Context& ctx, const std::vector<std::string>& paths, Missions& missions,
                         Clock& clock, const ShellLineAppender& append);

}  // namespace zarvo::collectors
