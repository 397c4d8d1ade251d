#include "platform/own_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/log.h"
#include "platform/files.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/own_file_rule.h"

namespace zarvo::platform {

namespace posix {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

// What open() says of a path that is no regular file: ELOOP for a link under O_NOFOLLOW,
// ENXIO for a FIFO no one reads, EISDIR for a folder. The path's own status tells which.
Error openError(int err, const std::string& path) {
  struct stat st {};
  if ((err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV) && ::lstat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    return notRegularFile("open " + path, st);
  }
  return errnoError(err, "open " + path);
}

Expected<int> openChecked(const std::string& path, int flags, struct stat& st) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnFileMode);
  if (fd < 0) {
    const int err = errno;
    return fail(openError(err, path));
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errnoError(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegularFile("open " + path, st));
  }
  return fd;
}

Error notRootsOwn(const std::string& path, const struct stat& st) {
  return Error::permissionDenied(fmt::format("open {}: owned by uid {}, not root", path, st.st_uid));
}

}  // namespace

bool runningAsRoot() {
  // Asked at every open of a file the agent writes; the agent never changes its user.
  static const bool root = ::geteuid() == 0;
  return root;
}

Error notRegularFile(const std::string& op, const struct stat& st) {
  return Error::permissionDenied(op + ": not a regular file (" + kindOf(st.st_mode) + ")");
}

Expected<int> openOwnFile(const std::string& path, int flags, struct stat* out) {
  struct stat st {};
  auto fd = openChecked(path, flags, st);
  if (!fd) return fd;
  if (st.st_uid != 0 && runningAsRoot()) {
    ::close(*fd);
    return fail(notRootsOwn(path, st));
  }
  if (out != nullptr) *out = st;
  return fd;
}

void warnIfOthersCanWrite(const std::string& dir, const struct stat& st) {
  const bool shared = st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!shared || !runningAsRoot()) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    if (!warned.insert(dir).second) return;
  }
  plainlog::logf("WARNING: folder %s can be written by users other than root (owner uid %d, mode %04o): "
                 "make it root's own and writable by root only",
                 dir, static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace posix

Expected<OwnFileText> readOwnFile(const std::string& path) {
  if (!posix::runningAsRoot()) {
    auto text = readFile(path);
    if (!text) return fail(text.error());
    return OwnFileText{std::move(*text), std::nullopt};
  }
  struct stat st {};
  auto fd = posix::openChecked(path, O_RDONLY, st);
  if (!fd) {
    if (fd.error().isPermissionDenied()) return OwnFileText{{}, fd.error()};  // not a regular file
    return fail(fd.error());
  }
  // A group other than root's, or everyone, could have replaced the text.
  const bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
  if (st.st_uid != 0 || othersWrite) {
    ::close(*fd);
    if (st.st_uid != 0) return OwnFileText{{}, posix::notRootsOwn(path, st)};
    return OwnFileText{{}, Error::permissionDenied(fmt::format("open {}: writable by users other than root (mode {:04o})",
                                                               path, static_cast<unsigned>(st.st_mode & 07777)))};
  }
  OwnFileText out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(*fd);
      return fail(posix::errnoError(err, "read " + path));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

Expected<std::optional<unsigned>> tightenOwnFile(const std::string& path) {
  struct stat st {};
  // The mode is changed on the file opened, never through a link; a FIFO does not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Missing, a link, a FIFO, or one this user cannot even open: nothing of the agent's to change.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO || err == EACCES || err == EPERM) {
      return std::optional<unsigned>();
    }
    return fail(posix::errnoError(err, "open " + path));
  }
  std::optional<unsigned> was;
  Expected<std::optional<unsigned>> result = was;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    result = fail(posix::errnoError(err, "stat " + path));
  } else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    const mode_t tight = st.st_mode & 07700 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchmod(fd, tight) != 0) {
      const int err = errno;
      result = fail(posix::errnoError(err, "chmod " + path));
    } else {
      result = std::optional<unsigned>(static_cast<unsigned>(st.st_mode & 07777));
    }
  }
  ::close(fd);
  return result;
}

void warnIfFolderIsShared(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  posix::warnIfOthersCanWrite(dir, st);
}

}  // namespace zarvo::platform
