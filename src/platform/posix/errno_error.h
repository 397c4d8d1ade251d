// The Error for a failed POSIX call, and the write loop every whole-buffer write shares, for the
// platform's own .cpp files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform::posix {

// "<op>: <strerror text>", with the code the errno stands for. Call it with errno as captured
// on the line after the failed call.
inline Error errnoError(int err, const std::string& op) {
  std::string text = op + ": " + std::strerror(err);
  switch (err) {
    case ENOENT: return Error::notFound(text);
    case EACCES:
    case EPERM: return Error::permissionDenied(text);
    case EEXIST: return Error::alreadyExists(text);
    default: return Error::unavailable(text);
  }
}

// Writes all of data to fd (again after EINTR and short writes), fsyncs it when asked, and
// closes fd on every path.
inline Expected<void> writeAllAndClose(int fd, const std::string& path, std::string_view data, bool sync) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return fail(errnoError(err, "write " + path));
    }
    off += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errnoError(err, "sync " + path));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(errnoError(err, "close " + path));
  }
  return {};
}

}  // namespace zarvo::platform::posix
