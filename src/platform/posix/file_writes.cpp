// Whole-file writes: plain replacement of the agent's own files and of files written for the
// backend, and secrets written beside their target and renamed over it, so that a failure never
// leaves a half-written or world-readable secret.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/own_file_rule.h"

namespace zarvo::platform {

Expected<void> writeFile(const std::string& path, std::string_view data) {
  // Cut only once the file is known to be the agent's own.
  auto fd = posix::openOwnFile(path, O_WRONLY | O_CREAT);
  if (!fd) return fail(fd.error());
  if (::ftruncate(*fd, 0) != 0) {
    const int err = errno;
    ::close(*fd);
    return fail(posix::errnoError(err, "truncate " + path));
  }
  return posix::writeAllAndClose(*fd, path, data, false);
}

Expected<void> writeSharedFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  return posix::writeAllAndClose(fd, path, data, false);
}

Expected<void> writeSecretFile(const std::string& path, std::string_view data) {
  // mkostemp creates the file 0600 whatever the umask: the secret is never readable by others,
  // not even for a moment.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  auto written = posix::writeAllAndClose(fd, tmp, data, true);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    written = fail(posix::errnoError(err, "rename " + tmp + " " + path));
  }
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace zarvo::platform
