/*
 * Reads a small file only after checking that no account but root or the agent's own could have
 * changed it. The file is opened first and checked through its descriptor, so the owner and mode
 * tests apply to the very file that is read. Every folder from its resolved parent up to the root
 * then gets the same test. Any failed test ends the read with an error that names the cause.
 */
#include "platform/protected_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/posix/errno_error.h"

namespace zarvo::platform {

namespace {

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why others can change what st describes, or empty. A sticky folder lets each user remove only
// their own entries, so its group and world write bits are no way in.
std::string othersCanWrite(const struct stat& st, const std::string& what) {
  if (!trustedOwner(st.st_uid)) {
    return what + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the agent's own account";
  }
  // For example, mode 0775 with group 0 passes, 0775 with group 20 fails, and a folder with mode
  // 1777 passes because of its sticky bit.
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) return what + " can be written by every user";
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky) {
    return what + " can be written by the members of group " + std::to_string(st.st_gid);
  }
  return {};
}

}  // namespace

Expected<std::string> readAdminOnlyFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO; the regular-file check below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) return fail(Error::invalidArgument(path + " is not a regular file"));
  if (auto why = othersCanWrite(st, path); !why.empty()) return fail(Error::permissionDenied(why));

  // Whoever can change a folder on the way could swap the file for another.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    return fail(posix::errnoError(err, "resolve " + path));
  }
  std::string dir(resolved);
  std::free(resolved);
  for (;;) {
    const auto slash = dir.find_last_of('/');
    // Each pass moves one level up: "/etc/app/key" checks "/etc/app", then "/etc", then "/", where
    // slash is 0 and the loop stops after checking it.
    dir = slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "stat " + dir));
    }
    if (auto why = othersCanWrite(ds, "folder " + dir); !why.empty()) return fail(Error::permissionDenied(why));
    if (dir == "/") break;
  }

  std::string data;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return fail(posix::errnoError(err, "read " + path));
    }
    if (n == 0) break;
    data.append(chunk.data(), static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so a file of exactly maxBytes is accepted and a
    // larger one fails as soon as the total passes the limit.
    if (data.size() > maxBytes) {
      return fail(Error::invalidArgument(path + " is larger than " + std::to_string(maxBytes) + " bytes"));
    }
  }
  return data;
}

}  // namespace zarvo::platform
