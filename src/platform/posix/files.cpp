/*
 * File operations for Linux: folder creation, whole-file reads, and three handle types over raw
 * descriptors kept in handle_. AppendFile and InPlaceFile open through openOwnFile, so they only
 * reach files that rule accepts. Each closes its handle on destruction or move-assignment.
 * FileReader opens any path read-only. A moved-from or closed object holds -1, which each method
 * checks first. makeDirs creates the target folder with kOwnFolderMode, while makeParents creates
 * the folders above it 0755.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/posix/errno_error.h"
#include "platform/posix/own_file_rule.h"

namespace zarvo::platform {

namespace {

// Folders on the way to the agent's own (/usr/local/var, say) are shared with other programs.
constexpr mode_t kSharedFolderMode = 0755;

// Recursion climbs until it finds an existing folder, or reaches "/" or ".", where dirName returns
// its input. With only /a present, makeDirs("/a/b/c") calls makeParents("/a/b"), which finds /a,
// creates /a/b 0755 and returns; makeDirs then creates /a/b/c.
Expected<void> makeParents(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::alreadyExists("mkdir " + dir + ": not a directory"));
  }
  const std::string parent = dirName(dir);
  if (parent != dir) {
    auto r = makeParents(parent);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), kSharedFolderMode) != 0) {
    const int err = errno;
    // Another process created the folder between stat and mkdir. That counts as success without
    // checking that it is a folder.
    if (err == EEXIST) return {};
    return fail(posix::errnoError(err, "mkdir " + dir));
  }
  // Under the service's UMask=0077 mkdir alone would make it 0700 and shut other programs out.
  (void)::chmod(dir.c_str(), kSharedFolderMode);
  return {};
}

}  // namespace

Expected<void> makeDirs(const std::string& dir) {
  // An empty path and "." both name the current folder, so there is nothing to create.
  if (dir.empty() || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(Error::alreadyExists("mkdir " + dir + ": not a directory"));
    // An existing folder is only warned about. Its owner and mode are left unchanged.
    posix::warnIfOthersCanWrite(dir, st);
    return {};
  }
  const std::string parent = dirName(dir);
  if (parent != dir) {
    auto r = makeParents(parent);
    if (!r) return r;
  }
  // mkdir applies the umask, which can only take bits away from 0700.
  if (::mkdir(dir.c_str(), posix::kOwnFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return fail(posix::errnoError(err, "mkdir " + dir));
  }
  return {};
}

// A missing path gives an empty optional. Any entry that is not a regular file, including a link,
// is an error and not a size.
Expected<std::optional<std::uint64_t>> fileSize(const std::string& path) {
  // The link itself, not what it names: a queue path that another user turned into a link must
  // not lead the agent to read or rename whatever it points at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::uint64_t>();
    return fail(posix::errnoError(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) return fail(posix::notRegularFile("stat " + path, st));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Expected<void> renameReplace(const std::string& from, const std::string& to) {
  // POSIX rename replaces an existing target in one step when both paths are on the same file
  // system.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "rename " + from + " " + to));
  }
  return {};
}

Expected<void> createIfMissing(const std::string& path) {
  // O_EXCL never follows a link: one in the way counts as an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, posix::kOwnFileMode);
  if (fd < 0) {
    const int err = errno;
    // An existing file is left untouched, content included, and success is reported either way.
    if (err == EEXIST) return {};
    return fail(posix::errnoError(err, "open " + path));
  }
  ::close(fd);
  return {};
}

Expected<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "remove " + path));
  }
  return {};
}

Expected<void> appendBytes(const std::string& path, std::string_view data) {
  // The file is opened and closed on every call. AppendFile keeps one descriptor across many
  // appends.
  auto fd = posix::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  return posix::writeAllAndClose(*fd, path, data, false);
}

// Unlike readOwnFile, readFile makes no ownership check and follows links. It reads 64 KiB at a
// time until end of file and retries after EINTR.
Expected<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return fail(posix::errnoError(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", "a" gives ".", and "/a/" gives "/a".
std::string dirName(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

namespace {

// A write cut short at the edge of a full disk leaves the front of a line at the end of the file;
// the next line appended would run into it and both would be lost as one malformed line. The
// piece is cut off again, unless another appender has written after it since.
void dropPartialTail(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // in append mode: just past the piece
  struct stat st {};
  // If the file ended at 100 bytes and 30 of 50 were written, end is 130 and the size is 130, so
  // the file is cut back to 100. If someone else's append made the size 150, nothing is cut.
  // Failures here are ignored.
  if (end < static_cast<off_t>(written) || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  (void)::ftruncate(fd, end - static_cast<off_t>(written));
}

}  // namespace

Expected<AppendFile> AppendFile::open(const std::string& path) {
  auto fd = posix::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  return AppendFile(*fd, path);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  // The current handle is closed first so it is not leaked. Its close error is discarded.
  if (this != &o) {
    (void)close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { (void)close(); }

// No fsync is done. A failure after some bytes went out removes them through dropPartialTail, so
// the error leaves the file as it was.
Expected<void> AppendFile::write(std::string_view data) {
  if (handle_ < 0) return fail(Error::invalidArgument("write " + path_ + ": file already closed"));
  const int fd = static_cast<int>(handle_);
  std::size_t off = 0;
  // A regular file takes the whole buffer in one write(); the loop only resumes after a signal
  // or a short write at the edge of a full disk.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (off > 0) dropPartialTail(fd, off);
      return fail(posix::errnoError(err, "write " + path_));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void> AppendFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "close " + path_));
  }
  return {};
}

Expected<InPlaceFile> InPlaceFile::open(const std::string& path) {
  struct stat st {};
  // openOwnFile fills st, so the starting size is known without a second stat.
  auto fd = posix::openOwnFile(path, O_WRONLY | O_CREAT, &st);
  if (!fd) return fail(fd.error());
  return InPlaceFile(*fd, path, static_cast<std::uint64_t>(st.st_size));
}

InPlaceFile::InPlaceFile(InPlaceFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)), size_(o.size_) {
  o.handle_ = -1;
}

InPlaceFile& InPlaceFile::operator=(InPlaceFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.handle_ = -1;
  }
  return *this;
}

InPlaceFile::~InPlaceFile() { (void)close(); }

// pwrite writes from offset 0 whatever the descriptor's position. The file is then cut to data's
// length only if it is shorter than size_. With size_ 100 and 60 bytes of data, the file becomes
// 60 bytes. With 150 bytes, size_ becomes 150 and nothing is cut. Equal sizes change nothing.
Expected<void> InPlaceFile::rewrite(std::string_view data) {
  if (handle_ < 0) return fail(Error::invalidArgument("write " + path_ + ": file already closed"));
  const int fd = static_cast<int>(handle_);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return fail(posix::errnoError(err, "write " + path_));
    }
    off += static_cast<std::size_t>(n);
  }
  if (data.size() > size_) size_ = data.size();
  if (data.size() < size_) {
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "truncate " + path_));
    }
    size_ = data.size();
  }
  return {};
}

Expected<void> InPlaceFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "close " + path_));
  }
  return {};
}

Expected<FileReader> FileReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Appends at most maxBytes to out with one read (repeated only after EINTR) and returns the count,
// which is 0 at end of file. On error, out is set back to its old length.
Expected<std::size_t> FileReader::read(std::string& out, std::size_t maxBytes) {
  if (handle_ < 0) return fail(Error::invalidArgument("read " + path_ + ": file already closed"));
  const std::size_t old = out.size();
  // Read straight into the grown string: a plain resize first zero-filled every byte of it.
  int err = 0;
  std::size_t got = 0;
  out.resize_and_overwrite(old + maxBytes, [&](char* p, std::size_t) {
    for (;;) {
      const ssize_t n = ::read(static_cast<int>(handle_), p + old, maxBytes);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return old + got;
      }
      if (errno != EINTR) {
        err = errno;
        return old;
      }
    }
  });
  if (err != 0) return fail(posix::errnoError(err, "read " + path_));
  return got;
}

namespace {
// This helper is shared by both seeks and returns the resulting offset from the file's start.
Expected<std::uint64_t> seekFd(std::intptr_t handle, const std::string& path, off_t offset, int whence) {
  if (handle < 0) return fail(Error::invalidArgument("seek " + path + ": file already closed"));
  const off_t at = ::lseek(static_cast<int>(handle), offset, whence);
  if (at < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "seek " + path));
  }
  return static_cast<std::uint64_t>(at);
}
}  // namespace

Expected<std::uint64_t> FileReader::seekTo(std::uint64_t offset) {
  // An offset above off_t's maximum is refused here instead of turning negative in the cast.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(Error::invalidArgument("seek " + path_ + ": offset out of range"));
  }
  return seekFd(handle_, path_, static_cast<off_t>(offset), SEEK_SET);
}

// The returned offset equals the file's current size.
Expected<std::uint64_t> FileReader::seekToEnd() { return seekFd(handle_, path_, 0, SEEK_END); }

Expected<FileIdentity> FileReader::identity() const {
  if (handle_ == -1) return fail(Error::invalidArgument("stat " + path_ + ": file already closed"));
  struct statx sx {};
  // An empty path with AT_EMPTY_PATH makes statx describe the open descriptor itself. volume puts
  // the major device number in the high 32 bits and the minor in the low ones, so device 8:1 gives
  // (8 << 32) | 1.
  if (::statx(static_cast<int>(handle_), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0) {
    FileIdentity id;
    id.volume = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.index = sx.stx_ino;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. birth stays 0 when the file
      // system gives no birth time.
      id.birth = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
    }
    return id;
  }
  struct stat st {};  // a kernel or file system without statx
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "stat " + path_));
  }
  // Here volume is st_dev as the kernel encodes it, not the packed major and minor form, and birth
  // is 0.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
}

}  // namespace zarvo::platform
