/*
 * Follows shell history files by polling them. startShellCollectorFiles runs a fixed-rate ticker
 * that calls ShellHistoryTail::pass. For each path, pass reads from a byte position remembered in
 * memory, splits the new bytes into lines and turns each non-blank line into a JSON event record
 * with shellCommandRecord. Each file's records go to the appender in one call. Positions are kept
 * in a map keyed by path, and a file seen for the first time only has its end recorded.
 * startShellCollector first resolves the paths from mission configuration.
 */
#include "collectors/shell_history.h"

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "pipeline/line_text.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::collectors {

namespace {

constexpr Duration kTick = std::chrono::seconds(2);
// Complete or unfinished lines longer than this stop the read inside the line; see the position
// handling below.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::vector<std::string> defaultHistoryPaths() {
  const std::string home = Getenv("HOME", platform::defaultHomeDir());
  return {platform::joinPath(home, ".bash_history"), platform::joinPath(home, ".zsh_history")};
}

// The first enabled mission with a non-empty path list decides; later missions are not consulted.
std::vector<std::string> getShellLogPaths(Missions& missions) {
  const auto doc = missions.core().get();
  if (doc) {
    for (const auto& m : doc->Missions) {
      if (!m.Config.LogSources) continue;
      const auto it = m.Config.LogSources->find(sources::kShell);
      if (it != m.Config.LogSources->end() && it->second.Enabled && !it->second.Paths.empty()) return it->second.Paths;
    }
  }
  return defaultHistoryPaths();
}

std::string shellCommandRecord(const std::string& path, const std::string& command, WallTime readAt) {
  nlohmann::json r = nlohmann::json::object();
  r["@timestamp"] = formatRfc3339Nano(readAt);
  r["event.kind"] = "event";
  r["event.category"] = "process";
  r["event.type"] = "start";
  r["event.dataset"] = "shell_commands";
  r["log.file.path"] = path;
  r["process.command_line"] = command;
  r["message"] = command;
  r["host.os.family"] = std::string(platform::buildOs());
  // Every value is text, so the standard writer cannot fail; invalid UTF-8 becomes U+FFFD.
  auto line = toJson(r);
  return line ? *line : std::string();
}

void ShellHistoryTail::pass() {
  for (const auto& path : paths_) passFile(path);
}

void ShellHistoryTail::passFile(const std::string& path) {
  auto file = platform::FileReader::open(path);
  if (!file) return;  // not there (yet), or unreadable: skipped silently, its position kept
  const auto known = positions_.find(path);
  // A first sighting emits nothing. If seekToEnd fails, no position is stored, so the next pass
  // treats the file as new again.
  if (known == positions_.end()) {
    auto end = file->seekToEnd();
    if (end) positions_[path] = static_cast<std::int64_t>(*end);
    return;
  }
  auto at = file->seekTo(static_cast<std::uint64_t>(known->second));
  if (!at) return;

  std::vector<std::string> lines;
  std::uint64_t position = *at;  // the end of what has been taken from the file
  std::string buf;               // bytes read after position
  bool eof = false;
  bool tooLong = false;
  const WallTime readAt = clock_.wallNow();
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view command = pipeline::trimSpace(line);
    if (!command.empty()) lines.push_back(shellCommandRecord(path, std::string(command), readAt));
  };
  while (!eof && !tooLong) {
    auto n = file->read(buf, kReadChunkBytes);
    // A failed read counts as the end of the file, so the bytes gathered so far are still taken.
    if (!n || *n == 0) eof = true;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLineBytes) {
        tooLong = true;
        break;
      }
      take(std::string_view(buf).substr(start, nl - start));
    }
    // An unfinished tail already past the cap is cut the same way as a complete line that is too
    // long.
    if (!tooLong && buf.size() - start > kMaxLineBytes) tooLong = true;
    if (tooLong) {
      // The reader stops inside the long line; its remainder is read as a line of its own later.
      position += start + kMaxLineBytes;
      break;
    }
    // A line still being written at end of file is emitted as it stands, and the position moves
    // past it.
    if (eof) {
      if (start < buf.size()) take(std::string_view(buf).substr(start));  // a last line without "\n"
      position += buf.size();
      break;
    }
    // Only bytes of whole lines advance the position; the unfinished tail stays in buf for the
    // next read.
    position += start;
    buf.erase(0, start);
  }
  // The position is stored even when no line was found.
  positions_[path] = static_cast<std::int64_t>(position);
  if (lines.empty()) return;
  (void)append_(lines);
  if (debugEnabled()) plainlog::write(fmt::sprintf("shellCollector: enqueued %d lines from %s", lines.size(), path));
}

void startShellCollectorFiles(const Context& ctx, const std::vector<std::string>& paths, Clock& clock,
                              const ShellLineAppender& append) {
  ShellHistoryTail tail(paths, clock, append);
  plainlog::write(fmt::sprintf("shellCollector: tailing %d history file(s): %s", paths.size(), joinPaths(paths)));
  // A ticker at a fixed rate: a pass that overran skips the ticks it missed.
  MonoTime next = clock.monotonicNow() + kTick;
  while (clock.sleepUntil(ctx, next) == SleepResult::Elapsed) {
    tail.pass();
    const MonoTime now = clock.monotonicNow();
    next += kTick;
    if (next <= now) next = now + kTick;
  }
}

// The paths argument is unnamed and unused; the paths always come from getShellLogPaths.
void startShellCollector(const Context& ctx, const std::vector<std::string>&, Missions& missions, Clock& clock,
                         const ShellLineAppender& append) {
  startShellCollectorFiles(ctx, getShellLogPaths(missions), clock, append);
}

}  // namespace zarvo::collectors
