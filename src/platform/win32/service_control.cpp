// The service control manager, the service dispatcher and the event source, over advapi32.
#include "platform/service_control.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/command_line.h"
#include "platform/win32/win32.h"

#include <tlhelp32.h>

namespace zarvo::platform {

namespace {

// The standard DELETE access right; the gateway header undefines the DELETE macro.
constexpr DWORD kDeleteAccess = 0x00010000L;

// Registry path under HKEY_LOCAL_MACHINE to which addEventSource and removeEventSource append the
// source name. The trailing backslash lets plain concatenation form the subkey, so a source named
// Agent gets the key Application\Agent.
const wchar_t* const kEventLogKeyRoot = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Owns one service-control handle and closes it when destroyed. Copying is deleted so two owners
// never close the same handle. Only per-call service handles use it; the manager connection is
// held bare in Win32ServiceManager.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Converts a Duration to whole milliseconds for the DWORD fields of SC_ACTION. duration_cast
// truncates, so 1500 microseconds becomes 1.
DWORD millis(Duration d) {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Writes to the event log through a handle from RegisterEventSourceW, which it owns and
// deregisters when destroyed. openEventLog is the only place that creates one.
class Win32EventLog final : public ServiceEventLog {
 public:
  explicit Win32EventLog(HANDLE h) : h_(h) {}
  ~Win32EventLog() override { DeregisterEventSource(h_); }
  void info(const std::string& text) override { write(EVENTLOG_INFORMATION_TYPE, text); }
  void error(const std::string& text) override { write(EVENTLOG_ERROR_TYPE, text); }

 private:
  // Sends the text as the single insertion string, with category 0 and event id 0. The result of
  // ReportEventW is discarded, so callers of info and error never learn of a failed write.
  void write(WORD type, const std::string& text) {
    const std::wstring w = win32::toWide(text);
    const wchar_t* strings[] = {w.c_str()};
    (void)ReportEventW(h_, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE h_;
};

// The session of the one service this process runs. The handler callback (on the dispatcher's
// thread) queues requests; the service's handler reads them.
// Thread-safety: guarded by mu_.
class Win32ServiceSession final : public ServiceSession {
 public:
  // Until this runs, handle_ is null and reportLocked only records the status in last_.
  // serviceMainEntry calls it right after registering the control handler and before running the
  // service's main.
  void attach(SERVICE_STATUS_HANDLE h) { handle_ = h; }

  // Takes mu_ so that a report from the service's thread and the stop-pending report from the
  // control callback cannot interleave their updates of last_.
  void report(const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    reportLocked(s);
  }

  // Blocks until a control request is queued or ctx is cancelled, and hands requests out oldest
  // first. A request already queued is still returned after cancellation; nullopt comes only when
  // the queue is empty.
  std::optional<ServiceChangeRequest> nextRequest(const Context& ctx) override {
    // The callback takes mu_ before notifying. This way the notification cannot fall between the
    // waiter's predicate check and its sleep, where it would be lost.
    auto wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.cancelled() || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    ServiceChangeRequest r = queue_.front();
    queue_.pop_front();
    return r;
  }

  // Called from onControl on the dispatcher's thread. For a stop or shutdown it reports
  // StopPending first, so the request queued next carries that status.
  void push(DWORD control) {
    std::lock_guard lock(mu_);
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
      // The manager reads the state as this callback returns, before the handler's task has
      // seen the request: stop pending now, not the running state of before.
      ServiceStatus stopping;
      stopping.state = ServiceState::StopPending;
      stopping.checkPoint = 1;
      stopping.waitHintMs = service_control::kStopPendingWaitHintMs;
      reportLocked(stopping);
    }
    // Each request carries the status last reported. For a stop or shutdown that is the
    // StopPending just set, with checkpoint 1.
    queue_.push_back(ServiceChangeRequest{control, last_});
    cv_.notify_all();
  }

  // The caller must hold mu_. Records the status in last_ even before a handle is attached. The
  // ServiceState value is cast straight to dwCurrentState, so its numbering is the SERVICE_* state
  // numbering.
  void reportLocked(const ServiceStatus& s) {
    last_ = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(s.state);
    st.dwControlsAccepted = s.acceptedControls;
    st.dwWin32ExitCode = s.exitCode;
    st.dwCheckPoint = s.checkPoint;
    st.dwWaitHint = s.waitHintMs;
    // Without an attached handle nothing is sent. The result of SetServiceStatus is ignored.
    if (handle_) SetServiceStatus(handle_, &st);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Requests in arrival order; push appends, nextRequest pops from the front.
  std::deque<ServiceChangeRequest> queue_;
  // The status last given to reportLocked, copied into every request queued after it.
  ServiceStatus last_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// The dispatcher calls a plain function: what it runs is kept here for the one service.
struct DispatchState {
  // The wide name's buffer goes into the SERVICE_TABLE_ENTRYW and to
  // RegisterServiceCtrlHandlerExW, so it must stay unchanged while the dispatcher runs.
  std::wstring name;
  ServiceMain main;
  Win32ServiceSession session;
};
// Points at the DispatchState on runDispatcher's stack only while StartServiceCtrlDispatcherW
// runs, and is null otherwise. serviceMainEntry dereferences it without a check.
DispatchState* gDispatch = nullptr;

// The context pointer is the session registered in serviceMainEntry. The event type and event data
// are ignored, and NO_ERROR is returned for every control code.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* session = static_cast<Win32ServiceSession*>(context);
  // Every request goes to the handler, which answers it with a report of its own.
  session->push(control);
  return NO_ERROR;
}

// Runs on the thread the dispatcher starts for the service. If registering the handler fails it
// returns at once, with no status report. Otherwise it converts the arguments to UTF-8 and runs
// the service's main with the session. When main returns it reports Stopped with main's exit code.
void WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
  DispatchState& d = *gDispatch;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(d.name.c_str(), onControl, &d.session);
  if (!h) return;
  d.session.attach(h);
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::toUtf8(argv[i]));
  const std::uint32_t exitCode = d.main(d.session, args);
  ServiceStatus stopped;
  stopped.state = ServiceState::Stopped;
  stopped.exitCode = exitCode;
  // Sent only after main returns, so a StopPending reported from push stays in effect until the
  // service's work is finished.
  d.session.report(stopped);
}

// Thread-safety: any thread; the connection is guarded by mu_.
class Win32ServiceManager final : public ServiceManager {
 public:
  // Closes the connection only if connect ever opened one.
  ~Win32ServiceManager() override {
    if (manager_) CloseServiceHandle(manager_);
  }

  // Only ERROR_SERVICE_DOES_NOT_EXIST counts as not installed. Any other failure to open, such as
  // access denied, is an error, not false. Query-status access is enough to prove the service
  // exists.
  Expected<bool> isInstalled(const std::string& name) override {
    auto m = connect();
    if (!m) return fail(m.error());
    ScHandle s(OpenServiceW(*m, win32::toWide(name).c_str(), SERVICE_QUERY_STATUS));
    if (s) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return fail(win32::lastError(e, "open service " + name));
  }

  // Creates an own-process service with auto start and normal error control. It then sets the
  // description and, when restart delays are given, the recovery actions. If either of these steps
  // fails, the new service is deleted again, and the result of that delete is ignored. An existing
  // service is reported as alreadyExists and left as it was.
  Expected<void> create(const ServiceConfig& c) override {
    auto m = connect();
    if (!m) return fail(m.error());
    const std::wstring name = win32::toWide(c.name);
    const std::wstring display = win32::toWide(c.displayName);
    const std::wstring bin = win32::toWide(c.binaryPath);
    ScHandle s(CreateServiceW(*m, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr));
    if (!s) {
      const DWORD e = GetLastError();
      if (e == ERROR_SERVICE_EXISTS) return fail(Error::alreadyExists("service " + c.name + " already exists"));
      return fail(win32::lastError(e, "create service " + c.name));
    }
    std::wstring desc = win32::toWide(c.description);
    // desc.data() supplies the mutable pointer that lpDescription needs. desc must outlive the
    // ChangeServiceConfig2W call.
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
      const DWORD e = GetLastError();
      (void)DeleteService(s.get());
      return fail(win32::lastError(e, "set service description"));
    }
    if (!c.restartDelays.empty()) {
      std::vector<SC_ACTION> actions;
      // One restart action per delay, in order. Delays of 5 s and 60 s give a restart after 5000
      // ms on the first failure and 60000 ms on the second.
      for (Duration delay : c.restartDelays) actions.push_back(SC_ACTION{SC_ACTION_RESTART, millis(delay)});
      SERVICE_FAILURE_ACTIONSW fa{};
      // The reset period is whole seconds, truncated from the Duration. After that long without a
      // failure, the count of failures starts again.
      fa.dwResetPeriod = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(c.failureResetPeriod).count());
      fa.cActions = static_cast<DWORD>(actions.size());
      fa.lpsaActions = actions.data();
      if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
        const DWORD e = GetLastError();
        (void)DeleteService(s.get());
        return fail(win32::lastError(e, "set service recovery actions"));
      }
    }
    return {};
  }

  // Any failure to open the service, access denied included, is reported as notFound with the
  // system's error text. The handle asks only for the DELETE right, which is all DeleteService
  // needs.
  Expected<void> remove(const std::string& name) override {
    auto m = connect();
    if (!m) return fail(m.error());
    ScHandle s(OpenServiceW(*m, win32::toWide(name).c_str(), kDeleteAccess));
    if (!s) {
      const DWORD e = GetLastError();
      return fail(Error::notFound("open service " + name + ": " + win32::errorText(e)));
    }
    if (!DeleteService(s.get())) {
      const DWORD e = GetLastError();
      return fail(win32::lastError(e, "delete service " + name));
    }
    return {};
  }

  // Creates the source's key under the Application log. If the key already existed it fails with
  // alreadyExists, so an existing source's values are never overwritten. The three values are
  // written in order, each only if the one before succeeded. On any write failure the key is
  // deleted again.
  Expected<void> addEventSource(const std::string& name) override {
    const std::wstring path = std::wstring(kEventLogKeyRoot) + win32::toWide(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                   &disposition);
    if (r != ERROR_SUCCESS) return fail(win32::lastError(static_cast<DWORD>(r), "create registry key"));
    if (disposition == REG_OPENED_EXISTING_KEY) {
      RegCloseKey(key);
      return fail(Error::alreadyExists(win32::toUtf8(path) + " registry key already exists"));
    }
    const DWORD one = 1;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The event text comes from the system's EventCreate.exe. The path is stored as REG_EXPAND_SZ
    // so that %SystemRoot% is expanded when the log is read.
    const std::wstring messageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
    LONG w = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    if (w == ERROR_SUCCESS) {
      w = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                         static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
    }
    if (w == ERROR_SUCCESS) {
      w = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    // Closed before the possible delete below, so this process no longer holds the key open.
    RegCloseKey(key);
    if (w != ERROR_SUCCESS) {
      (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
      return fail(win32::lastError(static_cast<DWORD>(w), "set registry value"));
    }
    return {};
  }

  // Deletes only the source's key. A key that is already missing is reported as an error, not as
  // success.
  Expected<void> removeEventSource(const std::string& name) override {
    const std::wstring path = std::wstring(kEventLogKeyRoot) + win32::toWide(name);
    const LONG r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (r != ERROR_SUCCESS) return fail(win32::lastError(static_cast<DWORD>(r), "delete registry key"));
    return {};
  }

  // Opens the source on the local machine by name; no registry work is done here. The handle
  // passes to the returned Win32EventLog.
  Expected<std::unique_ptr<ServiceEventLog>> openEventLog(const std::string& name) override {
    HANDLE h = RegisterEventSourceW(nullptr, win32::toWide(name).c_str());
    if (!h) {
      const DWORD e = GetLastError();
      return fail(win32::lastError(e, "open event source " + name));
    }
    return std::unique_ptr<ServiceEventLog>(std::make_unique<Win32EventLog>(h));
  }

  // Blocks while the service runs. StartServiceCtrlDispatcherW returns only after the service has
  // stopped, or fails at once when the process was not started as a service. DispatchState lives
  // in this frame, which is why gDispatch is set only around the call.
  Expected<void> runDispatcher(const std::string& name, ServiceMain main) override {
    DispatchState state;
    state.name = win32::toWide(name);
    state.main = std::move(main);
    gDispatch = &state;
    // One service entry followed by the null entry that ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMainEntry}, {nullptr, nullptr}};
    const BOOL ok = StartServiceCtrlDispatcherW(table);
    // The error is read right after the call, before anything else runs.
    const DWORD e = ok ? 0 : GetLastError();
    gDispatch = nullptr;
    if (!ok) return fail(win32::lastError(e, "start service dispatcher"));
    return {};
  }

 private:
  // One connection serves every call of this object, opened with the rights install needs
  // (an operator who is not an administrator is refused here, before anything changes).
  Expected<SC_HANDLE> connect() {
    // Checks and opens under mu_. The first caller opens the connection and later callers get the
    // same handle. A failed open leaves manager_ null, so the next call tries again.
    std::lock_guard lock(mu_);
    if (manager_) return manager_;
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager_) {
      const DWORD e = GetLastError();
      return fail(win32::lastError(e, "connect to service manager"));
    }
    return manager_;
  }

  std::mutex mu_;
  // Opened by connect and closed only in the destructor. Callers get the raw handle and must not
  // close it.
  SC_HANDLE manager_ = nullptr;
};

}  // namespace

// Nothing connects to the service manager until the first call that needs it.
std::unique_ptr<ServiceManager> newSystemServiceManager() { return std::make_unique<Win32ServiceManager>(); }

// Why the parent's name: a service's parent is services.exe. The session id would say the same
// on Windows (0), but Wine runs services in session 1; asking the dispatcher would cost 10 s
// under Wine when the answer is no.
Expected<bool> startedByServiceManager() {
  // Takes one snapshot of all processes and walks it twice. The first walk finds this process's
  // parent id, the second that parent's executable name, compared without regard to case.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return fail(win32::lastError(e, "process snapshot"));
  }
  const DWORD me = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (Process32FirstW(snap, &pe)) {
    do {
      // The walk goes on to the end instead of stopping at the match. Within one snapshot each id
      // appears once, so the result is the same.
      if (pe.th32ProcessID == me) parent = pe.th32ParentProcessID;
    } while (Process32NextW(snap, &pe));
  }
  // Stays false if no parent was found, or if the parent is not in the snapshot.
  bool viaServices = false;
  // dwSize is set again before the second walk starts from Process32FirstW.
  pe.dwSize = sizeof pe;
  if (parent != 0 && Process32FirstW(snap, &pe)) {
    do {
      if (pe.th32ProcessID == parent) viaServices = _wcsicmp(pe.szExeFile, L"services.exe") == 0;
    } while (Process32NextW(snap, &pe));
  }
  // A walk that cannot start yields false, not an error.
  CloseHandle(snap);
  return viaServices;
}

Expected<void> restartService(const std::string& name) {
  // The service cannot restart itself: its own process ends with the stop. A detached cmd.exe
  // outside our job stops it and starts it again.
  wchar_t systemDir[MAX_PATH];
  // On success the length excludes the null. A buffer that is too small returns the needed size
  // instead, so n >= MAX_PATH is rejected too.
  const UINT n = GetSystemDirectoryW(systemDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    const DWORD e = GetLastError();
    return fail(win32::lastError(e, "system directory"));
  }
  const std::wstring dir(systemDir, n);
  const std::wstring cmd = dir + L"\\cmd.exe";
  // The command line is a mutable wstring because CreateProcessW may write to its command-line
  // buffer.
  std::wstring line = win32::toWide(serviceRestartCommandLine(win32::toUtf8(dir), name));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // DETACHED_PROCESS gives the helper no console. CREATE_NEW_PROCESS_GROUP keeps it out of this
  // console's control events. CREATE_BREAKAWAY_FROM_JOB takes it out of our job.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  // No handles are inherited, and the helper runs in the system directory.
  BOOL ok = CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir.c_str(), &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that forbids breaking away: the helper then lives in it, which still outlasts us
    // unless the job kills on close.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir.c_str(), &si, &pi);
  }
  if (!ok) {
    const DWORD e = GetLastError();
    return fail(win32::lastError(e, "start service restart helper"));
  }
  // The helper is never waited on. Both handles are closed at once, so success means only that the
  // helper was started.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Starts at MAX_PATH and doubles while the path fills the buffer. GetModuleFileNameW truncates and
// returns the buffer size when the path does not fit, so the retries go to 520 and then 1040 wide
// characters.
Expected<std::string> currentExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      const DWORD e = GetLastError();
      return fail(win32::lastError(e, "executable path"));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win32::toUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zarvo::platform
