// Reading a file that someone other than the agent controls (a user's shell history), with the
// agent's own rights, which on a Linux host are root's.
//
// A path in a user's folder can be made to name anything: a link to a file only root may read, a
// FIFO that blocks whoever opens it, a device that never ends. So the file is opened without
// blocking, and what was opened, not what the path looked like a moment before, is checked:
//   - it must be a regular file (no FIFO, socket, device or folder);
//   - when the agent runs as root (POSIX): it must belong to the owner of the folder it is in, or
//     to root when it sits in that folder itself, under its own name and with no other name (hard
//     link) elsewhere; a link on the way that is not root's makes only a file of the link's owner
//     acceptable. A user can then only aim the agent at what that user could read anyway.
//   - on Windows: no reparse point (symbolic link, junction) as the file itself. Owners are not
//     compared there: the history files of Windows shells live in profile folders that the
//     system's access lists already keep apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/files.h"

namespace zarvo::platform {


// One file opened for reading under the checks above. Closed on destruction.
// Thread-safety: one task.
class UntrustedFile {
 public:
  // Opens path without blocking and checks what was opened. Errors: NotFound when the file (or
  // its folder) does not exist; PermissionDenied with the reason when the checks refuse it
  // ("not a regular file", "owned by uid 1001, its folder by uid 1000", ...); the operating
  // system's error otherwise.
  static Expected<UntrustedFile> open(const std::string& path);

  UntrustedFile(UntrustedFile&& o) noexcept;
  UntrustedFile& operator=(UntrustedFile&& o) noexcept;
  UntrustedFile(const UntrustedFile&) = delete;
  UntrustedFile& operator=(const UntrustedFile&) = delete;
  ~UntrustedFile();

  FileIdentity identity() const { return identity_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Appends up to maxBytes from offset to out (one positional read); the count appended, 0 at
  // the end. Never blocks for long: the file is a regular file.
  Expected<std::size_t> readAt(std::uint64_t offset, std::string& out, std::size_t maxBytes);

 private:
  UntrustedFile(std::intptr_t handle, std::string path, FileIdentity id, std::uint64_t size)
      : handle_(handle), path_(std::move(path)), identity_(id), size_(size) {}
  void closeHandle();
  std::intptr_t handle_ = -1;  // the OS handle; -1 once moved from
  std::string path_;
  FileIdentity identity_;
  std::uint64_t size_ = 0;
};

}  // namespace zarvo::platform
