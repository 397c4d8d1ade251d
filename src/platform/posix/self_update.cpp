/*
 * Helpers for replacing the running program on disk and restarting it. Files are created
 * exclusively and written in full, and copies carry the source's permission bits. A new program
 * file reaches its target by one rename. When a plain rename would cross file systems, the file is
 * first copied beside the target, so the target is either the old file or the complete new one.
 * execSelf then re-runs the program with the arguments read from /proc/self/cmdline and the
 * current environment, after ending running child commands and marking inherited descriptors
 * close-on-exec.
 */
#include "platform/self_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/posix/errno_error.h"

// The process environment, handed unchanged to execve so the restarted program sees the same
// variables.
extern char** environ;

namespace zarvo::platform {

namespace {

// Copies the bytes of fd `from` into fd `to`; closes neither.
Expected<void> copyFd(int from, int to, const std::string& src, const std::string& dst) {
  // write may take fewer bytes than asked, so each chunk is written in a loop from offset off;
  // EINTR retries the same call in either loop, and read returning 0 ends the copy.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return fail(posix::errnoError(err, "read " + src));
    }
    if (n == 0) return {};
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return fail(posix::errnoError(err, "write " + dst));
      }
      off += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

Expected<std::string> executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "readlink /proc/self/exe"));
  }
  // readlink does not terminate the text, so the string is cut to the n bytes it returned.
  buf.resize(static_cast<std::size_t>(n));
  // The link of a program whose file was replaced or removed ends in " (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // For example "/opt/a/agent (deleted)" becomes "/opt/a/agent".
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Expected<std::string> makePrivateTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only when it is set and non-empty; otherwise /tmp is used.
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto random = secureRandomBytes(8);
    if (!random) return fail(random.error());
    // Eight random bytes make a 16-digit hex suffix after the prefix.
    const std::string dir = base + "/" + std::string(prefix) + hexLower(*random);
    // mkdir never reuses an existing entry: any taken name, a symlink included, gives EEXIST and a
    // fresh name is tried, at most 10 times; 0700, further narrowed by the umask, keeps the folder
    // to its owner.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    const int err = errno;
    if (err != EEXIST) return fail(posix::errnoError(err, "mkdir " + dir));
  }
  return fail(Error::alreadyExists("mkdir: no free name in " + base));
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload never throws; failures are ignored, and a missing folder is a no-op.
  std::filesystem::remove_all(dir, ec);
}

Expected<NewFile> NewFile::create(const std::string& path) {
  // O_EXCL makes creation fail with EEXIST if anything already has the name, so an existing file
  // or link is never opened or overwritten; the new file starts as 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + path));
  }
  return NewFile(fd, path);
}

// The source is left holding -1, so its destructor and close() do nothing.
NewFile::NewFile(NewFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

NewFile::~NewFile() { (void)close(); }

Expected<void> NewFile::write(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  std::size_t off = 0;
  // Loops because write may accept only part of the data; on failure the bytes written so far stay
  // in the file.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return fail(posix::errnoError(err, "write " + path_));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void> NewFile::close() {
  if (handle_ < 0) return {};
  // The handle is cleared before ::close, so a second call, including the destructor's, returns at
  // once even when this close failed.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "close " + path_));
  }
  return {};
}

Expected<void> createFileExclusive(const std::string& path, std::string_view data) {
  auto f = NewFile::create(path);
  if (!f) return fail(f.error());
  if (auto w = f->write(data); !w) return w;
  // The close result is returned because close can report a write error; on an early return, f's
  // destructor closes the file instead.
  return f->close();
}

Expected<void> setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "chmod " + path));
  }
  return {};
}

Expected<void> copyFileWithPermissions(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "stat " + src));
  }
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    return fail(posix::errnoError(err, "open " + src));
  }
  // dst is truncated if it exists, or created as 0666 less the umask; the source's bits, set-id
  // and sticky bits included, are applied by fchmod only after the whole copy succeeded.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(posix::errnoError(err, "open " + dst));
  }
  auto r = copyFd(in, out, src, dst);
  if (r && ::fchmod(out, st.st_mode & 07777) != 0) {
    const int err = errno;
    r = fail(posix::errnoError(err, "chmod " + dst));
  }
  ::close(in);
  // The first failure wins: a close error replaces r only when every step before it succeeded, and
  // in is closed on every path.
  if (::close(out) != 0 && r) {
    const int err = errno;
    r = fail(posix::errnoError(err, "close " + dst));
  }
  return r;
}

Expected<void> installProgramFile(const std::string& source, const std::string& target) {
  // On one file system, rename swaps the target in one step; any error other than EXDEV is
  // returned as it is.
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  if (err != EXDEV) return fail(posix::errnoError(err, "rename " + source + " " + target));
  // The temporary folder is on another file system: copy the new file beside the target first,
  // so the final step is still one rename and a failure never leaves a half-written program.
  auto random = secureRandomBytes(8);
  if (!random) return fail(random.error());
  // A random suffix keeps the side file from clashing with others, and because it sits in the
  // target's folder, the final rename stays on one file system.
  const std::string beside = target + ".new-" + hexLower(*random);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int e = errno;
    return fail(posix::errnoError(e, "open " + source));
  }
  struct stat st{};
  // The source's permission bits are carried over, or 0755 when fstat fails.
  const int mode = ::fstat(in, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0755;
  // The side file is created 0600 and exclusive, so others can neither open nor run it while it is
  // being filled; the wanted mode is set only after the copy.
  const int out = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(posix::errnoError(e, "open " + beside));
  }
  auto r = copyFd(in, out, source, beside);
  ::close(in);
  if (r && ::fchmod(out, static_cast<mode_t>(mode)) != 0) {
    const int e = errno;
    r = fail(posix::errnoError(e, "chmod " + beside));
  }
  if (::close(out) != 0 && r) {
    const int e = errno;
    r = fail(posix::errnoError(e, "close " + beside));
  }
  if (r && ::rename(beside.c_str(), target.c_str()) != 0) {
    const int e = errno;
    r = fail(posix::errnoError(e, "rename " + beside + " " + target));
  }
  // On failure the side file is removed and the target is unchanged; on success the copied source
  // is removed.
  if (!r) ::unlink(beside.c_str());
  if (r) ::unlink(source.c_str());
  return r;
}

Expected<void> restoreProgramFile(const std::string& backup, const std::string& target) {
  return renameReplace(backup, target);
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // stat follows symlinks, so a link to a missing file counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> findOnPath(std::string_view name) {
  // A name with a slash is not searched for: it is returned only if it is executable as given.
  if (name.find('/') != std::string_view::npos) {
    const std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current folder: with PATH "/usr/bin::/bin" the candidates are
    // /usr/bin/name, ./name and /bin/name, and an unset PATH checks ./name only.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st{};
    // Only a regular file that access reports as executable matches, and the first match in PATH
    // order wins.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

namespace {

// Every descriptor from 3 up is marked close-on-exec, so the new program starts with the standard
// three only, whatever a library opened without the flag: an inherited socket would keep the old
// control connection open beside the new one. A failed exec leaves them all usable.
void markDescriptorsCloseOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  // close_range covers every descriptor from 3 up in one call. When it is missing or fails, the
  // open descriptors are listed from /proc. As a last resort, every number below the open-file
  // limit, or below 1024, is tried.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      // Names that are not whole numbers, such as "." and "..", are skipped, as is the descriptor
      // of the listing itself, which closedir closes anyway.
      if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
    return;
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Error execSelf(const std::string& program) {
  auto cmdline = readFile("/proc/self/cmdline");
  if (!cmdline) return cmdline.error();
  std::vector<std::string> args;
  std::string_view rest(*cmdline);
  // cmdline holds NUL-terminated arguments: "agent\0run\0" yields {"agent", "run"}, and the
  // trailing NUL leaves rest empty, which ends the loop.
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest = rest.substr(nul + 1);
  }
  // An empty cmdline still gives argv[0], the program path.
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  // argv points into the strings of args, which live until execve either replaces the image or
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Commands still running are in process groups of their own, which the new image would know
  // nothing of: they end here rather than outlive the agent that started them.
  endRunningChildren();
  markDescriptorsCloseOnExec();
  ::execve(program.c_str(), argv.data(), environ);
  const int err = errno;
  return posix::errnoError(err, "exec " + program);
}

}  // namespace zarvo::platform
