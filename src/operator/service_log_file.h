// The plain log of service mode: the service manager connects standard error to nothing, so the
// lines go to "agent.log" in the data folder instead, rotated by size. The file and its folder
// go through the file layer, so a link planted at either is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace zarvo::op {

inline constexpr std::uint64_t kServiceLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kServiceLogKeep = 3;

// "agent.log" in ZARVO_DATA_DIR, or this build's data folder.
std::string serviceLogPath();

// Appends whole lines to path. Before a line that would take the file past maxBytes, the file
// becomes path.1 (path.1 becomes path.2 ..., the oldest beyond `keep` is removed) and a new one
// is begun, so a line never straddles two files. A line that cannot be written goes to standard
// error, which is all that is left.
// Thread-safety: any thread; guarded by mu_.
class RotatingLogFile {
 public:
  explicit RotatingLogFile(std::string path, std::uint64_t maxBytes = kServiceLogMaxBytes, int keep = kServiceLogKeep);
  void write(std::string_view line);

 private:
  bool openLocked();
  void rotateLocked();

  const std::string path_;
  const std::uint64_t maxBytes_;
  const int keep_;
  std::mutex mu_;
  std::optional<platform::AppendFile> file_;  // guarded by mu_
  std::uint64_t size_ = 0;                    // guarded by mu_
};

}  // namespace zarvo::op
