/*
 * Appends lines to a size-capped log file. write opens the file lazily, moves numbered copies
 * along before a line that would overflow, and falls back to standard error when the file cannot
 * be opened or written. Each step runs under mu_, so file_ and size_ stay consistent between
 * threads.
 */
#include "operator/service_log_file.h"

#include <cstdio>

#include "core/env.h"
#include "platform/build_info.h"

namespace zarvo::op {

std::string serviceLogPath() { return platform::joinPath(Getenv("ZARVO_DATA_DIR", platform::defaultDataDir()), "agent.log"); }

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}

bool RotatingLogFile::openLocked() {
  if (file_) return true;
  if (!platform::makeDirs(platform::dirName(path_))) return false;
  auto f = platform::AppendFile::open(path_);
  if (!f) return false;
  auto size = platform::fileSize(path_);
  // When the current size cannot be read, counting starts at 0 for an existing file.
  size_ = size && *size ? **size : 0;
  file_ = std::move(*f);
  return true;
}

void RotatingLogFile::rotateLocked() {
  file_.reset();
  const auto numbered = [&](int i) { return path_ + "." + std::to_string(i); };
  (void)platform::removeFile(numbered(keep_));
  for (int i = keep_ - 1; i >= 1; --i) (void)platform::renameReplace(numbered(i), numbered(i + 1));
  (void)platform::renameReplace(path_, numbered(1));
  size_ = 0;
}

void RotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  // size_ > 0 keeps a line longer than maxBytes_ from rotating an empty file, so that line is
  // written whole. For example, with maxBytes_ 100 and size_ 90, a 20-byte line rotates first and
  // is then written to the new file.
  if (openLocked() && size_ > 0 && size_ + line.size() > maxBytes_) rotateLocked();
  if (openLocked() && file_->write(line)) {
    size_ += line.size();
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zarvo::op
