#include "collectors/shell_history/shell_history.h"

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"
#include "pipeline/line_text.h"
#include "platform/build_info.h"
#include "platform/files.h"
#include "platform/untrusted_file.h"

namespace zarvo::collectors {

namespace {

constexpr Duration kTick = std::chrono::seconds(2);
// What one pass reads of one file: a history that grows faster is read over several passes.
constexpr std::size_t kPassBudgetBytes = 1024 * 1024;
// How long unfinished text at a file's end waits for the rest of it.
constexpr Duration kHoldUnfinished = std::chrono::seconds(10);
// How far from its end a rewritten file is searched for the lines read last.
constexpr std::uint64_t kResyncScanBytes = 8 * 1024 * 1024;
// Positions of files no longer followed are dropped once there are more than this many.
constexpr std::size_t kMaxRememberedFiles = 1000;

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

std::string shellCommandRecord(const std::string& path, const HistoryCommand& command, WallTime readAt) {
  nlohmann::json r = nlohmann::json::object();
  r["@timestamp"] = formatRfc3339Nano(readAt);
  r["event.kind"] = "event";
  r["event.category"] = "process";
  r["event.type"] = "start";
  r["event.dataset"] = "shell_commands";
  r["log.file.path"] = path;
  r["process.command_line"] = command.command;
  r["message"] = command.command;
  r["host.os.family"] = std::string(platform::buildOs());
  if (command.startSec) r["process.start"] = formatRfc3339(WallTime(std::chrono::seconds(*command.startSec)));
  // Every value is text, so the standard writer cannot fail; invalid UTF-8 becomes U+FFFD.
  auto line = toJson(r);
  return line ? *line : std::string();
}

namespace {

using platform::UntrustedFile;

// Up to max bytes from offset (fewer at the end of the file).
Expected<std::string> readRange(UntrustedFile& f, std::uint64_t offset, std::size_t max) {
  std::string buf;
  while (buf.size() < max) {
    auto n = f.readAt(offset + buf.size(), buf, max - buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  return buf;
}

// The position at the file's end, with the anchor of its last lines: for a file seen for the
// first time, and for one whose rewrite could not be followed.
HistoryPosition positionAtEnd(UntrustedFile& f) {
  HistoryPosition p;
  p.identity = f.identity();
  const std::uint64_t window = std::min<std::uint64_t>(f.size(), kMaxHistoryLineBytes + 4096);
  const std::uint64_t from = f.size() - window;
  auto tail = readRange(f, from, static_cast<std::size_t>(window));
  if (!tail) {
    p.offset = f.size();
    return p;
  }
  p.offset = from + tail->size();
  std::string_view bytes = *tail;
  if (from > 0) {
    // The window starts inside a line: the anchor starts at the next line.
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      p.midLine = true;
      return p;
    }
    bytes.remove_prefix(nl + 1);
  }
  extendAnchor(p.anchor, bytes);
  p.midLine = !p.anchor.empty() && !p.anchor.back().complete;
  return p;
}

// Where reading goes on in a rewritten file: after the last place, in its last kResyncScanBytes,
// where the anchor's whole lines stand in a row; failing that, after the longest run of the
// anchor's last lines that the file starts with (its front was cut inside the anchor). Empty
// when neither is there, or the anchor has no whole line that can be read back.
std::optional<HistoryPosition> findAnchor(UntrustedFile& f, const std::vector<AnchorSegment>& anchor) {
  std::vector<AnchorSegment> lines(anchor.begin() + static_cast<std::ptrdiff_t>(firstVerifiable(anchor)), anchor.end());
  if (!lines.empty() && !lines.back().complete) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  const std::uint64_t size = f.size();
  std::uint64_t pos = size > kResyncScanBytes ? size - kResyncScanBytes : 0;
  bool lineStart = pos == 0;  // a scan that starts inside a line skips that line
  std::vector<AnchorSegment> first;  // the file's first lines, when the scan starts at its start
  const bool fromStart = pos == 0;
  std::deque<AnchorSegment> recent;
  AnchorSegment cur{0, kFnvOffset, true};
  std::optional<std::uint64_t> found;
  std::string buf;
  while (pos < size) {
    buf.clear();
    auto n = f.readAt(pos, buf, kPassBudgetBytes);
    if (!n || *n == 0) break;
    std::string_view bytes = buf;
    std::uint64_t at = pos;
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
      if (lineStart) {
        cur.hash = fnv1a(*cur.hash, piece);
        cur.length += piece.size();
      }
      at += piece.size();
      bytes.remove_prefix(piece.size());
      if (nl == std::string_view::npos) break;
      if (lineStart) {
        if (fromStart && first.size() < lines.size()) first.push_back(cur);
        recent.push_back(cur);
        if (recent.size() > lines.size()) recent.pop_front();
        if (std::equal(recent.begin(), recent.end(), lines.begin(), lines.end())) found = at;
      }
      lineStart = true;
      cur = {0, kFnvOffset, true};
    }
    pos += *n;
  }
  HistoryPosition p;
  p.identity = f.identity();
  if (found) {
    p.offset = *found;
    p.anchor = std::move(lines);
    return p;
  }
  for (std::size_t j = std::min(first.size(), lines.size() - 1); j > 0; --j) {
    if (std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(j),
                   lines.end() - static_cast<std::ptrdiff_t>(j))) {
      p.anchor.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(j));
      p.offset = anchorLength(p.anchor);
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace

ShellHistoryTail::ShellHistoryTail(std::vector<std::string> paths, Clock& clock, ShellLineAppender append,
                                   std::string positionsFile)
    : paths_(std::move(paths)), clock_(clock), append_(std::move(append)), positionsFile_(std::move(positionsFile)) {
  if (positionsFile_.empty()) return;
  auto loaded = loadHistoryPositions(positionsFile_);
  if (loaded) {
    positions_ = std::move(*loaded);
  } else {
    plainlog::logf("WARNING: shellCollector: cannot use the read positions in %s (%s): every file starts at its end",
                   positionsFile_, loaded.error().text());
  }
}

void ShellHistoryTail::pass() {
  for (const auto& path : paths_) passFile(path);
  if (dirty_) savePositions();
}

void ShellHistoryTail::savePositions() {
  if (positions_.size() > kMaxRememberedFiles) {
    std::erase_if(positions_, [this](const auto& e) {
      return std::find(paths_.begin(), paths_.end(), e.first) == paths_.end();
    });
  }
  if (positionsFile_.empty()) {
    dirty_ = false;
    return;
  }
  auto saved = saveHistoryPositions(positionsFile_, positions_);
  if (!saved) {
    // Tried again after the next pass; a restart before then reads some lines again.
    if (!saveFailing_) {
      plainlog::logf("WARNING: shellCollector: cannot save the read positions: %s", saved.error().text());
    }
    saveFailing_ = true;
    return;
  }
  saveFailing_ = false;
  dirty_ = false;
}

void ShellHistoryTail::passFile(const std::string& path) {
  Live& live = live_[path];
  auto opened = UntrustedFile::open(path);
  if (!opened) {
    if (opened.error().isNotFound()) return;  // not there (yet): skipped silently, its position kept
    const std::string why = opened.error().text();
    if (live.refusal != why) plainlog::logf("WARNING: shellCollector: skipping %s: %s", path, why);
    live.refusal = why;
    return;
  }
  live.refusal.clear();
  UntrustedFile& file = *opened;
  const auto known = positions_.find(path);
  if (known == positions_.end()) {
    positions_[path] = positionAtEnd(file);
    live.heldSize.reset();
    dirty_ = true;
    return;
  }
  HistoryPosition& pos = known->second;

  bool same = file.identity() == pos.identity && file.size() >= pos.offset;
  if (same) {
    const std::uint64_t length = verifiableLength(pos.anchor);
    auto before = readRange(file, pos.offset - length, static_cast<std::size_t>(length));
    if (!before) return;  // unreadable for now: tried again next pass
    same = anchorMatches(pos.anchor, *before);
  }
  if (!same) {
    live.heldSize.reset();
    dirty_ = true;
    if (pos.offset == 0) {
      // Nothing was there before the position: all of the new file comes after it.
      pos = HistoryPosition{file.identity(), 0, false, {}};
    } else if (auto found = findAnchor(file, pos.anchor)) {
      pos = std::move(*found);
    } else {
      plainlog::logf("WARNING: shellCollector: %s was rewritten and the lines read last are not in it: "
                     "going on from its end",
                     path);
      pos = positionAtEnd(file);
      return;
    }
  }

  auto buf = readRange(file, pos.offset, kPassBudgetBytes);
  if (!buf) return;
  const std::string_view bytes = *buf;
  const bool atEnd = bytes.size() < kPassBudgetBytes || pos.offset + bytes.size() >= file.size();
  std::size_t consumed = 0;
  bool midLine = pos.midLine;
  if (midLine) {
    // The rest of a line that was taken (or skipped) before its line feed came.
    const std::size_t nl = bytes.find('\n');
    consumed = nl == std::string_view::npos ? bytes.size() : nl + 1;
    midLine = nl == std::string_view::npos;
  }
  HistoryChunk chunk = parseHistory(bytes.substr(consumed), false);
  consumed += chunk.consumed;
  std::vector<HistoryCommand> commands = std::move(chunk.commands);
  std::size_t skippedLong = chunk.skippedLongLines;
  const std::string_view held = bytes.substr(consumed);
  if (held.empty()) {
    live.heldSize.reset();
  } else {
    const std::size_t lastNl = held.rfind('\n');
    const std::size_t lastLine = lastNl == std::string_view::npos ? held.size() : held.size() - lastNl - 1;
    if (lastLine > kMaxHistoryLineBytes) {
      // A line too long to take, still without its end: skipped up to its line feed.
      consumed = bytes.size();
      midLine = true;
      ++skippedLong;
      live.heldSize.reset();
    } else if (atEnd) {
      const MonoTime now = clock_.monotonicNow();
      if (live.heldSize != file.size()) {
        live.heldSize = file.size();
        live.heldSince = now;
      } else if (now - live.heldSince >= kHoldUnfinished) {
        HistoryChunk rest = parseHistory(held, true);
        commands.insert(commands.end(), rest.commands.begin(), rest.commands.end());
        skippedLong += rest.skippedLongLines;
        consumed = bytes.size();
        midLine = held.back() != '\n';
        live.heldSize.reset();
      }
    } else {
      live.heldSize.reset();
    }
  }

  if (!commands.empty()) {
    const WallTime readAt = clock_.wallNow();
    std::vector<std::string> lines;
    lines.reserve(commands.size());
    for (const auto& c : commands) lines.push_back(shellCommandRecord(path, c, readAt));
    auto appended = append_(lines);
    if (!appended) {
      // The position stays, so these lines are read again on the next pass.
      if (!live.appendFailing) {
        plainlog::logf("WARNING: shellCollector: queue append failed for %d lines from %s (read again next time): %s",
                       lines.size(), path, appended.error().text());
      }
      live.appendFailing = true;
      live.heldSize.reset();
      return;
    }
    live.appendFailing = false;
    if (debugEnabled()) plainlog::write(fmt::sprintf("shellCollector: enqueued %d lines from %s", lines.size(), path));
  }
  for (std::size_t i = 0; i < skippedLong; ++i) {
    plainlog::logf("WARNING: shellCollector: skipped a line of more than %d bytes in %s", kMaxHistoryLineBytes, path);
  }
  if (consumed == 0) return;
  // The rest of a line whose start the anchor lacks cannot be read back as a line.
  if (pos.midLine && pos.anchor.empty()) pos.anchor.push_back({0, std::nullopt, false});
  extendAnchor(pos.anchor, bytes.substr(0, consumed));
  pos.offset += consumed;
  pos.midLine = midLine;
  dirty_ = true;
}

void startShellCollectorFiles(const Context& ctx, const std::vector<std::string>& paths, Clock& clock,
                              const ShellLineAppender& append, const std::string& positionsFile) {
  ShellHistoryTail tail(paths, clock, append, positionsFile);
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

void startShellCollector(const Context& ctx, const std::vector<std::string>&, Missions& missions, Clock& clock,
                         const ShellLineAppender& append, const std::string& positionsFile) {
  startShellCollectorFiles(ctx, getShellLogPaths(missions), clock, append, positionsFile);
}

}  // namespace zarvo::collectors
