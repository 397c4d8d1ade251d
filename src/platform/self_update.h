// What replacing the agent's own program needs from the operating system: the running program's
// path, a private folder for the download, exclusive creation, the swap of the program file, and
// a restart in place of the running process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform {

// The running program's path as the operating system reports it.
Expected<std::string> executablePath();

// A new folder, with a fresh random name beginning with prefix, inside the operating system's
// temporary folder, usable by the agent's account only (0700 on POSIX; on Windows an access list
// of SYSTEM, Administrators and the agent's own account). Nothing else can plant or swap a file
// in it.
Expected<std::string> makePrivateTempDir(std::string_view prefix);
// Removes dir and everything in it; best effort.
void removeTree(const std::string& dir);

// A new file written in pieces, for a download that must never sit in memory whole: created
// only when path does not exist (an existing file or link there is an error, a link is never
// followed), owner-only, never inherited by child processes. Closed on destruction.
// Thread-safety: one task.
class NewFile {
 public:
  static Expected<NewFile> create(const std::string& path);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of data at the end. An error leaves the file open.
  Expected<void> write(std::string_view data);
  // Closes now and reports the close error; later calls do nothing.
  Expected<void> close();

 private:
  NewFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // the OS handle; -1 once closed
  std::string path_;
};

// NewFile::create, one write of data, close.
Expected<void> createFileExclusive(const std::string& path, std::string_view data);

// Sets the permission bits (POSIX; Windows has none to set and succeeds).
Expected<void> setFileMode(const std::string& path, unsigned mode);

// Copies src to dst (created or truncated) and gives dst the permission bits of src.
Expected<void> copyFileWithPermissions(const std::string& src, const std::string& dst);

// Moves the new program file over the program file at target. Where the two sit on different
// file systems the new file is first copied beside target. On Windows, where a running program
// cannot be overwritten, the running file is renamed aside first and put back when the move
// fails. A failure leaves target as it was.
Expected<void> installProgramFile(const std::string& source, const std::string& target);
// Puts the backup back at target after a failed install (POSIX: a rename over target; Windows:
// nothing to do while target still holds the program that installProgramFile put back).
Expected<void> restoreProgramFile(const std::string& backup, const std::string& target);

bool fileExists(const std::string& path);
// The program's path on the agent's search path, when it is there and executable.
std::optional<std::string> findOnPath(std::string_view name);

// Replaces the running process image with program, with the same arguments and environment.
// Returns only when that did not happen; Windows has no such operation ("not supported by
// windows").
Error execSelf(const std::string& program);

}  // namespace zarvo::platform
