#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvo::platform {

namespace {

Error sysError(int err, const std::string& op) {
  std::string text = op + ": " + std::strerror(err);
  switch (err) {
    case ENOENT: return Error::notFound(text);
    case EACCES:
    case EPERM: return Error::permissionDenied(text);
    case EEXIST: return Error::alreadyExists(text);
    default: return Error::unavailable(text);
  }
}

}  // namespace

Expected<void> makeDirs(const std::string& dir) {
  if (dir.empty() || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::alreadyExists("mkdir " + dir + ": not a directory"));
  }
  const std::string parent = dirName(dir);
  if (parent != dir) {
    auto r = makeDirs(parent);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return fail(sysError(err, "mkdir " + dir));
  }
  return {};
}

Expected<std::optional<std::uint64_t>> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::uint64_t>();
    return fail(sysError(err, "stat " + path));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Expected<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return fail(sysError(err, "rename " + from + " " + to));
  }
  return {};
}

Expected<void> createIfMissing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return fail(sysError(err, "open " + path));
  }
  ::close(fd);
  return {};
}

Expected<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return fail(sysError(err, "remove " + path));
  }
  return {};
}

Expected<void> appendBytes(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(sysError(err, "open " + path));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return fail(sysError(err, "write " + path));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(sysError(err, "close " + path));
  }
  return {};
}

Expected<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(sysError(err, "open " + path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return fail(sysError(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string dirName(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace zarvo::platform
