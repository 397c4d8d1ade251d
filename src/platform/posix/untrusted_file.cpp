// The path is walked one name at a time, each opened relative to the folder before it and never
// through a link: a link is read and its target walked on in the same way, with its owner noted.
// No name is looked up twice, so nothing can be swapped between the checks and the open.
#include "platform/untrusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <optional>

#include "platform/posix/errno_error.h"

namespace zarvo::platform {

namespace {

// The kernel's own limit of links followed in one lookup.
constexpr int kMaxLinks = 40;

// Owns one descriptor and closes it when destroyed or assigned over; a moved-from Fd holds -1, so
// each descriptor is closed at most once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor out without closing it; open() uses this so the UntrustedFile it returns
  // becomes the descriptor's only owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

void pushNames(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  // The "<=" lets the name after the last slash be taken; std::min turns npos into the path's end.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) names.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

Expected<Fd> openDir(int at, const char* name) {
  // O_PATH opens the folder only as a base for later openat lookups, not for reading.
  const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, std::string("open ") + name));
  }
  return Fd(fd);
}

Error refused(const std::string& path, const std::string& why) {
  return Error::permissionDenied("open " + path + ": refused, " + why);
}

// The owner rule, for an agent that runs as root.
std::optional<std::string> ownerProblem(const struct stat& folder, const struct stat& file,
                                        const std::optional<uid_t>& linkOwner, bool linkOwnersDiffer) {
  if (linkOwnersDiffer) return std::string("reached through links of different users");
  if (linkOwner) {
    if (file.st_uid == *linkOwner) return std::nullopt;
    return "reached through a link of uid " + std::to_string(*linkOwner) + " but owned by uid " +
           std::to_string(file.st_uid);
  }
  if (file.st_uid == folder.st_uid) return std::nullopt;
  if (file.st_uid == 0) {
    if (folder.st_uid == 0 || file.st_nlink == 1) return std::nullopt;
    return "owned by root, in a folder of uid " + std::to_string(folder.st_uid) + ", and has other names (hard links)";
  }
  return "owned by uid " + std::to_string(file.st_uid) + ", its folder by uid " + std::to_string(folder.st_uid);
}

}  // namespace

Expected<UntrustedFile> UntrustedFile::open(const std::string& path) {
  if (path.empty()) return fail(Error::notFound("open: empty path"));
  std::deque<std::string> todo;
  pushNames(todo, path);
  // An absolute path is walked from "/", any other from the current directory.
  auto start = openDir(AT_FDCWD, path.front() == '/' ? "/" : ".");
  if (!start) return fail(start.error());
  Fd folder = std::move(*start);
  std::optional<uid_t> linkOwner;  // the one non-root owner of the links on the way, if any
  bool linkOwnersDiffer = false;
  // Counts every link followed across the whole walk; the 41st fails with ELOOP.
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    // Only "." is skipped; ".." is opened like any other name.
    if (name == ".") continue;
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so the fstat below can
    // see S_ISLNK.
    Fd at(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "open " + path));
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "stat " + path));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(posix::errnoError(ELOOP, "open " + path));
      // Links owned by root leave linkOwner unchanged.
      if (st.st_uid != 0) {
        if (linkOwner && *linkOwner != st.st_uid) linkOwnersDiffer = true;
        linkOwner = st.st_uid;
      }
      std::string target(4096, '\0');
      // An empty name makes readlinkat read the link that the descriptor refers to. A result that
      // fills the whole buffer may be cut short, so it is refused below.
      const ssize_t n = ::readlinkat(at.get(), "", target.data(), target.size());
      if (n < 0) {
        const int err = errno;
        return fail(posix::errnoError(err, "readlink " + path));
      }
      if (static_cast<std::size_t>(n) >= target.size()) return fail(posix::errnoError(ENAMETOOLONG, "readlink " + path));
      target.resize(static_cast<std::size_t>(n));
      // A relative target goes on from the folder that holds the link, since folder is left
      // unchanged.
      if (!target.empty() && target.front() == '/') {
        auto root = openDir(AT_FDCWD, "/");
        if (!root) return fail(root.error());
        folder = std::move(*root);
      }
      pushNames(todo, target);
      continue;
    }
    // Names remain, so this one must be a folder; its handle becomes the base for the next name.
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return fail(posix::errnoError(ENOTDIR, "open " + path));
      folder = std::move(at);
      continue;
    }
    // The last name: checked before it is opened for reading, since opening a device or a FIFO
    // can block or act by itself.
    if (!S_ISREG(st.st_mode)) return fail(refused(path, "not a regular file"));
    // The last name is opened again relative to the same folder. O_NONBLOCK keeps a FIFO swapped
    // in since the check from blocking, and the device and inode test below catches any swap.
    Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "open " + path));
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
      const int err = errno;
      return fail(posix::errnoError(err, "stat " + path));
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return fail(refused(path, "replaced while it was opened"));
    }
    // The owner rule applies only when the effective uid is root.
    if (::geteuid() == 0) {
      struct stat dir {};
      if (::fstat(folder.get(), &dir) != 0) {
        const int err = errno;
        return fail(posix::errnoError(err, "stat " + path));
      }
      if (auto problem = ownerProblem(dir, opened, linkOwner, linkOwnersDiffer)) return fail(refused(path, *problem));
    }
    // The birth time is left out: what a rename brings is told by device and inode alone here.
    const FileIdentity id{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino), 0};
    // The size comes from the fstat of the opened handle.
    return UntrustedFile(file.release(), path, id, static_cast<std::uint64_t>(opened.st_size));
  }
  // The path ends in a folder ("/home/ann/" or "..").
  return fail(refused(path, "not a regular file"));
}

// The source is left with -1, so its destructor closes nothing.
UntrustedFile::UntrustedFile(UntrustedFile&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), identity_(o.identity_), size_(o.size_) {
  o.handle_ = -1;
}

UntrustedFile& UntrustedFile::operator=(UntrustedFile&& o) noexcept {
  if (this != &o) {
    closeHandle();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    identity_ = o.identity_;
    size_ = o.size_;
    o.handle_ = -1;
  }
  return *this;
}

UntrustedFile::~UntrustedFile() { closeHandle(); }

void UntrustedFile::closeHandle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// Appends up to maxBytes read at offset to out and returns how many bytes arrived; 0 at or past
// the end. On failure out keeps its old size.
Expected<std::size_t> UntrustedFile::readAt(std::uint64_t offset, std::string& out, std::size_t maxBytes) {
  if (handle_ < 0) return fail(Error::invalidArgument("read " + path_ + ": file already closed"));
  // pread takes an off_t, so a larger offset could not be passed through.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(Error::invalidArgument("read " + path_ + ": offset out of range"));
  }
  const std::size_t old = out.size();
  int err = 0;
  std::size_t got = 0;
  // out grows once to old + maxBytes and is cut back to old + got. pread is retried on EINTR; any
  // other error keeps only the old bytes.
  out.resize_and_overwrite(old + maxBytes, [&](char* p, std::size_t) {
    for (;;) {
      const ssize_t n = ::pread(static_cast<int>(handle_), p + old, maxBytes, static_cast<off_t>(offset));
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

}  // namespace zarvo::platform
