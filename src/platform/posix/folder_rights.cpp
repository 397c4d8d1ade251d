// What a path names, and who besides root and the agent's own user can write in a folder, read
// from stat and the permission bits.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/posix/errno_error.h"

namespace zarvo::platform {

Expected<PathKind> pathKind(const std::string& path) {
  struct stat st {};
  // Followed: the Linux build writes through a linked folder.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return PathKind::Missing;
    return fail(posix::errnoError(err, "stat " + path));
  }
  return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::File;
}

Expected<std::vector<std::string>> otherFolderWriters(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "stat " + dir));
  }
  std::vector<std::string> out;
  const uid_t self = ::geteuid();
  // The owner may always change the bits.
  if (st.st_uid != 0 && st.st_uid != self) {
    const passwd* pw = ::getpwuid(st.st_uid);
    out.push_back("user " + (pw ? std::string(pw->pw_name) : std::to_string(st.st_uid)));
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    const group* gr = ::getgrgid(st.st_gid);
    out.push_back("group " + (gr ? std::string(gr->gr_name) : std::to_string(st.st_gid)));
  }
  if ((st.st_mode & S_IWOTH) != 0) out.push_back("every user");
  return out;
}

}  // namespace zarvo::platform
