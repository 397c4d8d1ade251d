#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/child_environment.h"
#include "platform/process_output.h"

extern char** environ;

namespace zarvo::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// How often a program that closed its outputs is checked for its exit, where pidfds are missing.
constexpr int kExitPollMs = 20;

std::string errnoText(int err) { return std::strerror(err); }

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are above the standard descriptors, so the child's dup2 calls cannot clobber
// one end with another.
bool makePipe(Fd& readEnd, Fd& writeEnd, bool nonBlockingRead) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  if (!readEnd.valid() || !writeEnd.valid()) return false;
  if (nonBlockingRead) ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

// The agent's environment without its secrets, followed by the additions.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return childEnvironment(own, add, false);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has ended, without reaping it: while it is an unreaped zombie its process
// id, and so the id of its process group, cannot be handed to another process, which keeps
// kill(-pgid) safe until waitpid.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped elsewhere (SIGCHLD ignored); nothing left to wait for
  }
}

// The process groups of the runs in progress. A group's id stays here until just before its
// leader is reaped, and the registry's lock is held across both the kills and the removal, so a
// kill never reaches an id the system has handed to another process.
std::mutex gLiveGroupsMu;
std::set<pid_t>& liveGroups() {
  static std::set<pid_t> groups;
  return groups;
}

int msUntil(SteadyClock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

void endRunningChildren() {
  std::lock_guard lock(gLiveGroupsMu);
  for (const pid_t group : liveGroups()) ::kill(-group, SIGKILL);
}

// The program's path: as given when it names a folder, else the first executable file of that
// name on PATH.
Expected<std::string> lookPath(const std::string& program) {
  if (program.empty()) return fail(Error::invalidArgument("exec: no command"));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      // A relative PATH entry would run whatever lies in the current folder under that name.
      if (dir.front() != '/') {
        return fail(Error::permissionDenied("exec: \"" + program +
                                            "\": cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(Error::notFound("exec: \"" + program + "\": executable file not found in $PATH"));
}

ProcessResult SystemProcessRunner::run(const Context& callerCtx, const ProcessSpec& spec) {
  ProcessResult result;
  if (auto err = callerCtx.err()) {
    result.startError = *err;
    return result;
  }
  const Context ctx = spec.timeLimit > Duration::zero() ? Context::withTimeout(callerCtx, clock_, spec.timeLimit)
                                                        : callerCtx;

  auto path = lookPath(spec.program);
  if (!path) {
    result.startError = path.error();
    return result;
  }
  if (!spec.workDir.empty()) {
    struct stat st {};
    if (::stat(spec.workDir.c_str(), &st) != 0) {
      const int err = errno;
      result.startError = Error::notFound("chdir " + spec.workDir + ": " + errnoText(err));
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.startError = Error::invalidArgument("chdir " + spec.workDir + ": " + errnoText(ENOTDIR));
      return result;
    }
  }

  const bool outPiped = spec.stdoutMode != OutputMode::Discard;
  const bool errPiped = !spec.combineOutput && spec.stderrMode != OutputMode::Discard;
  Fd outR, outW, errR, errW, wakeR, wakeW;
  if ((outPiped && !makePipe(outR, outW, true)) || (errPiped && !makePipe(errR, errW, true)) ||
      !makePipe(wakeR, wakeW, true)) {
    const int err = errno;
    result.startError = Error::unavailable("pipe: " + errnoText(err));
    return result;
  }
  ::fcntl(wakeW.get(), F_SETFL, ::fcntl(wakeW.get(), F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outPiped) {
    posix_spawn_file_actions_adddup2(&actions, outW.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.combineOutput && outPiped) {
    posix_spawn_file_actions_adddup2(&actions, outW.get(), 2);
  } else if (errPiped) {
    posix_spawn_file_actions_adddup2(&actions, errW.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());
  // Descriptors other threads opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own process group, so a stop reaches its children
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.push_back(spec.program);
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  auto argv = pointers(argvText);
  std::vector<std::string> envText = mergedEnvironment(spec.env);
  std::vector<char*> envp = pointers(envText);

  pid_t pid = -1;
  const int spawnErr =
      ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  errW.reset();
  if (spawnErr != 0) {
    const std::string text = "fork/exec " + *path + ": " + errnoText(spawnErr);
    result.startError = spawnErr == ENOENT ? Error::notFound(text)
                        : (spawnErr == EACCES || spawnErr == EPERM) ? Error::permissionDenied(text)
                                                                      : Error::unavailable(text);
    return result;
  }
  result.started = true;
  {
    std::lock_guard lock(gLiveGroupsMu);
    liveGroups().insert(pid);
  }

  // The context's end wakes the poll below through the wake pipe.
  const int wakeFd = wakeW.get();
  auto registration = ctx.onCancel([wakeFd] {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &b, 1);
  });

  Fd pidFd(openPidFd(pid));
  OutputSink outSink(OutputStream::Stdout, spec.stdoutMode, spec, result.stdoutText, result.stdoutBytes);
  OutputSink errSink(OutputStream::Stderr, spec.stderrMode, spec, result.stderrText, result.stderrBytes);
  std::string chunk;
  enum class Stop { None, Term, Kill } stop = Stop::None;
  SteadyClock::time_point stepAt{};
  bool exited = false;

  // Reads what is there, but at most a few chunks per round, so a program that writes without
  // pause cannot keep the loop from its other stream and from the context.
  auto drain = [&](Fd& fd, OutputSink& sink) {
    for (int round = 0; round < 16; ++round) {
      chunk.resize(kReadChunkBytes);
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n > 0) {
        sink.take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of the stream, or a read error that ends it
      sink.finish();
      return;
    }
  };

  for (;;) {
    if (!exited) exited = childEnded(pid);
    if (exited && !outR.valid() && !errR.valid()) break;

    if (stop == Stop::None && ctx.cancelled()) {
      const auto err = ctx.err();
      result.killedByTimeLimit = err && err->isDeadlineExceeded();
      result.killedByCancel = !result.killedByTimeLimit;
      ::kill(-pid, SIGTERM);
      stop = Stop::Term;
      stepAt = SteadyClock::now() + spec.killGrace;  // real-time: the grace is a property of the OS stop
    } else if (stop == Stop::Term && SteadyClock::now() >= stepAt) {  // real-time: as above
      ::kill(-pid, SIGKILL);
      stop = Stop::Kill;
      stepAt = SteadyClock::now() + spec.killGrace;  // real-time: as above
    } else if (stop == Stop::Kill && exited && SteadyClock::now() >= stepAt) {  // real-time: as above
      // Everything in the group is dead, yet the output is still open: a process that left the
      // group holds it. Stop reading rather than wait for it.
      if (outR.valid()) outSink.finish();
      if (errR.valid()) errSink.finish();
      outR.reset();
      errR.reset();
      break;
    }

    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1;
    if (outR.valid()) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR.valid()) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errR.get(), POLLIN, 0};
    }
    if (stop == Stop::None) fds[n++] = {wakeR.get(), POLLIN, 0};
    const bool watchExit = !exited && pidFd.valid();
    if (watchExit) fds[n++] = {pidFd.get(), POLLIN, 0};

    int timeout = -1;
    if (stop != Stop::None) timeout = msUntil(stepAt);
    if (stop == Stop::Kill && timeout == 0) timeout = kExitPollMs;  // killed, waiting for the exit
    if (!exited && !pidFd.valid() && !outR.valid() && !errR.valid()) {
      timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      // Polling itself failed: stop the program rather than spin.
      if (stop == Stop::None) {
        ::kill(-pid, SIGKILL);
        stop = Stop::Kill;
        stepAt = SteadyClock::now() + spec.killGrace;  // real-time: as above
      }
      continue;
    }
    if (ready <= 0) continue;
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(outR, outSink);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errR, errSink);
  }
  registration.reset();

  // Whatever the program left in its group goes with it.
  ::kill(-pid, SIGKILL);
  {
    std::lock_guard lock(gLiveGroupsMu);
    liveGroups().erase(pid);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) {
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  return result;
}

}  // namespace zarvo::platform
