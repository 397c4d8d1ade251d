// The Windows process runner: CreateProcessW into a Job Object that kills the whole tree when the
// run ends, output through overlapped named pipes read on the run's own thread.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/child_environment.h"
#include "platform/command_line.h"
#include "platform/process_output.h"
#include "platform/win32/access.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kReadChunkBytes = 64 * 1024;
// What a program stopped by the runner exits with.
constexpr UINT kStoppedExitCode = 1;

// A kernel handle closed on destruction; both null and INVALID_HANDLE_VALUE count as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Inheritable handles exist only between their creation and the CreateProcessW call that hands
// them on. Runs on other threads must not be in that window at the same time, or their child
// inherits our pipe's write end too and our read never sees the end of the stream. (The handle
// list attribute below says the same to Windows; the lock also covers systems that ignore it.)
std::mutex gInheritMutex;

bool hasFolderPart(std::string_view p) { return p.find_first_of("\\/:") != std::string_view::npos; }

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The extension of the last path element, lower case, with its dot; empty when it has none.
std::string extensionOf(const std::string& p) {
  const auto slash = p.find_last_of("\\/:");
  const auto dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return lowerAscii(p.substr(dot));
}

bool isFile(const std::string& p) {
  const DWORD a = GetFileAttributesW(win32::toWide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string environmentVariable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(got < n ? got : 0);
  return win32::toUtf8(v);
}

// The agent's environment without its secrets, followed by the additions, as a
// CREATE_UNICODE_ENVIRONMENT block; names compare without regard to case, as Windows compares
// them in every script.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> own;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) own.push_back(win32::toUtf8(e));
    FreeEnvironmentStringsW(strings);
  }
  std::wstring block;
  for (const auto& e : childEnvironment(own, add, true)) {
    block += win32::toWide(e);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// One output stream: the read end of an overlapped named pipe, the write end for the child.
// (Anonymous pipes cannot be read with overlapped I/O, which the run needs in order to wait for
// output, the program's end and the context in one place.)
struct OutputPipe {
  Handle read;
  Handle write;
};

Expected<OutputPipe> makeOutputPipe() {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\zarvo-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  OutputPipe p;
  p.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   kReadChunkBytes, 0, nullptr));
  if (!p.read.valid()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "pipe"));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.write = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write.valid()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "pipe"));
  }
  return p;
}

Expected<Handle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open NUL"));
  }
  return h;
}

// Reads one pipe with overlapped I/O into its sink; the run waits on event().
class PipeReader {
 public:
  PipeReader(Handle pipe, OutputSink& sink) : pipe_(std::move(pipe)), sink_(sink) {
    if (!pipe_.valid()) return;  // a stream that is not piped
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    buf_.resize(kReadChunkBytes);
    start();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  bool open() const { return pipe_.valid(); }
  HANDLE event() const { return event_.get(); }

  // Takes what a finished read brought and starts the next; call when event() is signalled.
  void onSignalled() {
    if (!pending_) return;
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(pipe_.get(), &ov_, &n, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    if (!ok || n == 0) {
      endOfStream();
      return;
    }
    sink_.take(std::string_view(buf_.data(), n));
    start();
  }

  // Stops reading before the end of the stream: what arrived so far stays.
  void close() {
    if (!pipe_.valid()) return;
    if (pending_) {
      CancelIoEx(pipe_.get(), &ov_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE);  // the buffer must outlive the read
      pending_ = false;
    }
    endOfStream();
  }

 private:
  void start() {
    if (!event_.valid()) {
      endOfStream();
      return;
    }
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    // A read that completes at once still signals the event, so both outcomes go through
    // onSignalled.
    if (ReadFile(pipe_.get(), buf_.data(), kReadChunkBytes, nullptr, &ov_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return;
    }
    endOfStream();  // ERROR_BROKEN_PIPE: every writer has gone
  }

  void endOfStream() {
    pipe_.reset();
    sink_.finish();
    if (event_.valid()) ResetEvent(event_.get());
  }

  Handle pipe_;
  Handle event_;
  OutputSink& sink_;
  OVERLAPPED ov_{};
  std::string buf_;
  bool pending_ = false;
};

// The process and thread attribute list that limits inheritance to the given handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  // Null when the system would not take the list; inheritance then rests on gInheritMutex.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Who besides SYSTEM, Administrators, TrustedInstaller and the agent's own account can put a
// program of their own at `file` in `dir`: many installers add folders to PATH that every user
// can write, and a bare name found there would run that user's program as SYSTEM. An access
// list that cannot be read counts as open. Said once per folder and process.
std::optional<std::string> untrustedPlace(const std::string& dir, const std::string& file) {
  std::string why;
  for (const std::string& p : {dir, file}) {
    auto writers = win32::otherWriters(win32::toWide(p));
    if (!writers) {
      why = writers.error().text();
      break;
    }
    if (!writers->empty()) {
      why = joinedNames(*writers) + " can write to " + p;
      break;
    }
  }
  if (why.empty()) return std::nullopt;
  static std::mutex mu;
  static std::vector<std::string> said;
  std::lock_guard lock(mu);
  if (std::find(said.begin(), said.end(), dir) == said.end()) {
    said.push_back(dir);
    plainlog::logf("WARNING: programs on PATH in %s are not run: %s", dir, why);
  }
  return why;
}

DWORD msUntil(SteadyClock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now());  // real-time: OS stop
  return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

// The file a program name stands for. Only programs CreateProcessW starts by themselves are
// looked for (.exe, .com): for a batch file it would start cmd.exe, which parses the command
// line again with its own metacharacters, and the runner never goes through a shell.
// Each run's Job Object is closed with the agent's process, and closing it ends the run's
// programs (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); there is no exec restart on Windows.
void endRunningChildren() {}

Expected<std::string> lookPath(const std::string& program) {
  if (program.empty()) return fail(Error::invalidArgument("exec: no command"));
  const std::string ext = extensionOf(program);
  if (ext == ".bat" || ext == ".cmd") {
    return fail(Error::invalidArgument("exec: \"" + program + "\": batch files run only through cmd.exe"));
  }
  auto candidates = [&](const std::string& base) {
    std::vector<std::string> c;
    if (!extensionOf(base).empty()) c.push_back(base);
    c.push_back(base + ".exe");
    c.push_back(base + ".com");
    return c;
  };
  // "\x" or "/x" is rooted on the current drive, whose root folder any user may write to (a
  // POSIX path such as "/usr/bin/sw_vers" lands there); "\\server\share" is a UNC path.
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  if (isSeparator(program[0]) && !(program.size() >= 2 && isSeparator(program[1]))) {
    return fail(Error::permissionDenied("exec: \"" + program + "\": a path rooted without a drive letter is refused"));
  }
  if (hasFolderPart(program)) {
    for (const auto& c : candidates(program)) {
      if (isFile(c)) return c;
    }
    return program;  // CreateProcessW says what is wrong with it
  }
  const std::string path = environmentVariable(L"PATH");
  std::string_view dirs = path;
  std::optional<std::string> passedOver;
  for (;;) {
    const auto semi = dirs.find(';');
    std::string dir(dirs.substr(0, semi));
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      const char last = dir.back();
      const std::string base = dir + (last == '\\' || last == '/' ? "" : "\\") + program;
      for (const auto& c : candidates(base)) {
        if (!isFile(c)) continue;
        // A relative PATH entry would run whatever lies in the current folder under that name.
        const bool absolute = dir.size() >= 2 && (dir[1] == ':' || (dir[0] == '\\' && dir[1] == '\\'));
        if (!absolute) {
          return fail(Error::permissionDenied("exec: \"" + program +
                                              "\": cannot run executable found relative to current directory"));
        }
        if (auto why = untrustedPlace(dir, c)) {
          if (!passedOver) passedOver = *why;
          break;  // on to the next folder
        }
        return c;
      }
    }
    if (semi == std::string_view::npos) break;
    dirs.remove_prefix(semi + 1);
  }
  if (passedOver) {
    return fail(Error::permissionDenied("exec: \"" + program + "\": found on %PATH% only where " + *passedOver));
  }
  return fail(Error::notFound("exec: \"" + program + "\": executable file not found in %PATH%"));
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
  std::wstring workDir;
  if (!spec.workDir.empty()) {
    workDir = win32::toWide(spec.workDir);
    const DWORD attrs = GetFileAttributesW(workDir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      result.startError = win32::lastError(err, "chdir " + spec.workDir);
      return result;
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      result.startError = Error::invalidArgument("chdir " + spec.workDir + ": " + win32::errorText(ERROR_DIRECTORY));
      return result;
    }
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    const DWORD err = GetLastError();
    result.startError = win32::lastError(err, "CreateJobObject");
    return result;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD err = GetLastError();
    result.startError = win32::lastError(err, "SetInformationJobObject");
    return result;
  }

  std::wstring commandLine = win32::toWide(windowsCommandLine(spec.program, spec.args));
  const std::wstring application = win32::toWide(*path);
  std::wstring envBlock = environmentBlock(spec.env);

  const bool outPiped = spec.stdoutMode != OutputMode::Discard;
  const bool errPiped = !spec.combineOutput && spec.stderrMode != OutputMode::Discard;
  Handle outRead, errRead, process;
  {
    std::lock_guard lock(gInheritMutex);
    Handle outWrite, errWrite;
    auto startFailed = [&](const Error& e) {
      result.startError = e;
      return result;
    };
    if (outPiped) {
      auto p = makeOutputPipe();
      if (!p) return startFailed(p.error());
      outRead = std::move(p->read);
      outWrite = std::move(p->write);
    } else {
      auto n = openNul(GENERIC_WRITE);
      if (!n) return startFailed(n.error());
      outWrite = std::move(*n);
    }
    if (errPiped) {
      auto p = makeOutputPipe();
      if (!p) return startFailed(p.error());
      errRead = std::move(p->read);
      errWrite = std::move(p->write);
    } else if (!spec.combineOutput || !outPiped) {
      auto n = openNul(GENERIC_WRITE);
      if (!n) return startFailed(n.error());
      errWrite = std::move(*n);
    }
    auto input = openNul(GENERIC_READ);
    if (!input) return startFailed(input.error());

    STARTUPINFOEXW si{};
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = input->get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errWrite.valid() ? errWrite.get() : outWrite.get();
    std::vector<HANDLE> inherited = {input->get(), outWrite.get()};
    if (errWrite.valid()) inherited.push_back(errWrite.get());
    InheritList inheritList(inherited);
    si.lpAttributeList = inheritList.get();
    si.StartupInfo.cb = si.lpAttributeList != nullptr ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);

    // Suspended until it is in the job, so nothing it starts can escape the job. No console
    // window: console control events of the agent's console do not reach it; the run decides
    // when it ends.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (si.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                        envBlock.data(), workDir.empty() ? nullptr : workDir.c_str(),
                                        &si.StartupInfo, &pi);
    if (!created) {
      const DWORD err = GetLastError();
      return startFailed(win32::lastError(err, "fork/exec " + *path));
    }
    process = Handle(pi.hProcess);
    Handle thread(pi.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
      const DWORD err = GetLastError();
      TerminateProcess(process.get(), kStoppedExitCode);
      WaitForSingleObject(process.get(), INFINITE);
      return startFailed(win32::lastError(err, "AssignProcessToJobObject"));
    }
    ResumeThread(thread.get());
  }
  result.started = true;

  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE wakeEvent = wake.get();
  auto registration = ctx.onCancel([wakeEvent] { SetEvent(wakeEvent); });

  OutputSink outSink(OutputStream::Stdout, spec.stdoutMode, spec, result.stdoutText, result.stdoutBytes);
  OutputSink errSink(OutputStream::Stderr, spec.stderrMode, spec, result.stderrText, result.stderrBytes);
  PipeReader outReader(std::move(outRead), outSink);
  PipeReader errReader(std::move(errRead), errSink);

  bool exited = false;
  bool stopped = false;
  bool exitedOnItsOwn = false;
  SteadyClock::time_point giveUpAt{};
  for (;;) {
    if (!exited && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      exitedOnItsOwn = !stopped;
    }
    if (exited && !outReader.open() && !errReader.open()) break;

    if (!stopped && ctx.cancelled()) {
      const auto err = ctx.err();
      result.killedByTimeLimit = err && err->isDeadlineExceeded();
      result.killedByCancel = !result.killedByTimeLimit;
      // Console programs have no stop request that works without a shared console, so the job
      // ends at once; the grace only bounds the wait for output after that.
      TerminateJobObject(job.get(), kStoppedExitCode);
      stopped = true;
      giveUpAt = SteadyClock::now() + spec.killGrace;  // real-time: the grace is a property of the OS stop
    } else if (stopped && exited && SteadyClock::now() >= giveUpAt) {  // real-time: as above
      // The job is gone, yet the output is still open: a process outside it holds it. Stop
      // reading rather than wait for it.
      outReader.close();
      errReader.close();
      break;
    }

    HANDLE waits[4];
    DWORD n = 0;
    if (!stopped) waits[n++] = wakeEvent;
    if (!exited) waits[n++] = process.get();
    if (outReader.open()) waits[n++] = outReader.event();
    if (errReader.open()) waits[n++] = errReader.event();
    DWORD timeout = stopped ? std::max<DWORD>(msUntil(giveUpAt), exited ? 0 : 20) : INFINITE;
    if (n == 0) continue;
    const DWORD w = WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (w == WAIT_FAILED) {
      if (!stopped) {
        TerminateJobObject(job.get(), kStoppedExitCode);
        stopped = true;
        giveUpAt = SteadyClock::now() + spec.killGrace;  // real-time: as above
      }
      continue;
    }
    // Every stream that has data, not only the first signalled one, so neither starves.
    if (outReader.open() && WaitForSingleObject(outReader.event(), 0) == WAIT_OBJECT_0) outReader.onSignalled();
    if (errReader.open() && WaitForSingleObject(errReader.event(), 0) == WAIT_OBJECT_0) errReader.onSignalled();
  }
  registration.reset();

  // Whatever the program left in its job goes with it.
  TerminateJobObject(job.get(), kStoppedExitCode);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (exitedOnItsOwn && GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<std::int64_t>(code);
  return result;
}

}  // namespace zarvo::platform
