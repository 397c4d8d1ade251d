/*
 * Gathers the files and folders the agent owns and makes them private to their owner at start-up.
 * ownFiles collects queue files with their work, offset and temporary companions, the dead-letter
 * file, bookmarks, state and env files, and credentials, deduplicated and without empty paths;
 * tightenOwnFiles then tightens each, logs one summary of changed modes and warns about shared
 * folders.
 */
#include "app/own_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "collectors/docker/log_positions.h"
#include "collectors/eventlog/eventlog_collector.h"
#include "collectors/shell_history/history_positions.h"
#include "control/credentials.h"
#include "control/key_rotation.h"
#include "core/log.h"
#include "pipeline/queue_files.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace zarvo::app {

namespace {

// Keeps first-seen order and drops empty paths, so a setting left blank adds nothing.
void addOnce(std::vector<std::string>& to, const std::string& item) {
  if (!item.empty() && std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

// A queue file and the files its rotation and flush make beside it.
void addQueue(OwnFiles& own, const std::string& queue) {
  if (queue.empty()) return;
  const std::string work = pipeline::workFilePath(queue);
  // The offset file is named from the work file, not from the queue itself.
  const std::string offset = pipeline::resumeOffsetPath(work);
  for (const auto& f : {queue, work, offset, offset + ".tmp"}) addOnce(own.files, f);
  addOnce(own.folders, platform::dirName(queue));
}

}  // namespace

OwnFilePlaces defaultOwnFilePlaces() {
  const std::string dockerLogPositionsPath = collectors::docker::logPositionsPath();
  return OwnFilePlaces{control::defaultEnvFileCandidates(), collectors::eventLogBookmarkPath(),
                       {collectors::historyPositionsPath(), dockerLogPositionsPath, dockerLogPositionsPath + ".tmp"}};
}

OwnFiles ownFiles(const CoreSettings& core, const CollectorSettings& collector, const OwnFilePlaces& places) {
  OwnFiles own;
  for (const auto& q : core.queuePaths) addQueue(own, q);
  addQueue(own, collector.primaryQueue);
  addQueue(own, core.dockerQueue);
  addQueue(own, collector.dockerQueue);
  // Only the first queue path gets a dead-letter file.
  if (!core.queuePaths.empty()) addOnce(own.files, pipeline::deadLetterPath(core.queuePaths.front()));
  if (!places.bookmarks.empty()) {
    addOnce(own.files, places.bookmarks);
    addOnce(own.files, places.bookmarks + ".tmp");
  }
  for (const auto& state : places.states) addOnce(own.files, state);
  for (const auto& env : places.envFiles) addOnce(own.files, env);
  if (!core.agentIdFile.empty()) {
    addOnce(own.credentials, core.agentIdFile);
    addOnce(own.credentials, keyFilePath(core.agentIdFile));
    addOnce(own.folders, platform::dirName(core.agentIdFile));
  }
  return own;
}

void tightenOwnFiles(const OwnFiles& own) {
  std::string changed;
  auto tighten = [&](const std::string& path) {
    auto was = platform::tightenOwnFile(path);
    if (!was) {
      plainlog::logf("WARNING: cannot make %s private: %s", path, was.error().text());
      return;
    }
    // A success without an old mode means the file needed no change, so it stays out of the
    // summary.
    if (!*was) return;
    if (!changed.empty()) changed += ", ";
    // The former mode prints in octal with four digits, e.g. 420 as 0644.
    changed += fmt::format("{} (was {:04o})", path, **was);
  };
  for (const auto& f : own.files) tighten(f);
  for (const auto& f : own.credentials) {
    // Credential files are tightened only when they read and are not marked untrusted; a failed
    // read is skipped without a warning.
    auto read = platform::readOwnFile(f);
    if (read && !read->untrusted) tighten(f);
  }
  if (!changed.empty()) plainlog::logf("INFO: made the agent's files private to their owner (0600): %s", changed);
  for (const auto& d : own.folders) platform::warnIfFolderIsShared(d);
}

}  // namespace zarvo::app
