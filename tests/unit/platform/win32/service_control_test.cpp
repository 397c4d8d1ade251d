// The service commands and service mode against the real service manager (Wine's in CI): install,
// the configuration as the manager holds it, start so that the dispatcher runs our handler,
// pause, continue, stop, remove, and the errors of a second install and a second removal.
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fakes/test_support.h"
#include "operator/windows_service.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {
namespace {

// Builds the path of a file in the test executable's own folder. The count GetModuleFileNameW
// returns bounds the wide string, so no terminator in the buffer is relied on.
std::filesystem::path besideTests(const char* name) {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / name;
}

// Raw service-manager handles, used to read back what the manager holds, apart from the code under
// test. The constructor opens the manager, open() opens the ZARVOBrevanter service, and the
// destructor closes the service handle before the manager's. open() must have succeeded before
// service(), state() or waitFor() are used, since they all pass s_ as it is.
class Scm {
 public:
  Scm() : m_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
  ~Scm() {
    if (s_) CloseServiceHandle(s_);
    if (m_) CloseServiceHandle(m_);
  }
  bool open() {
    s_ = OpenServiceW(m_, L"ZARVOBrevanter", SERVICE_ALL_ACCESS);
    // The failure code is kept so the assertion that calls open() can print it.
    if (!s_) error = GetLastError();
    return s_ != nullptr;
  }
  DWORD error = 0;
  SC_HANDLE service() const { return s_; }
  DWORD state() {
    SERVICE_STATUS st{};
    // A failed query gives 0, which is none of the states the tests wait for.
    return QueryServiceStatus(s_, &st) ? st.dwCurrentState : 0;
  }
  // Polls (for real, bounded) until the state is reached; the states seen on the way.
  bool waitFor(DWORD want, std::vector<DWORD>& seen, int limitMs = 15000) {
    // Checks every 50 ms, and only the sleeps count against limitMs: the default 15000 allows up
    // to 300 checks. A state is added to seen only when it differs from the last one, so
    // STOP_PENDING, STOP_PENDING, STOPPED is recorded as {STOP_PENDING, STOPPED}. A vector passed
    // to several calls keeps growing across them.
    for (int t = 0; t < limitMs; t += 50) {
      const DWORD s = state();
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (s == want) return true;
      Sleep(50);
    }
    return false;
  }

 private:
  // Null if OpenSCManagerW failed, which the destructor checks before closing.
  SC_HANDLE m_;
  SC_HANDLE s_ = nullptr;
};

// Empty until the service has created its log, so the polling loops can call this from the start.
// The error_code overload keeps exists() from throwing.
std::string fileText(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return testing::readAll(p.string());
}

TEST(WindowsServiceUnderManager, InstallRunStopRemove) {
  auto scm = newSystemServiceManager();
  (void)op::removeWindowsService(*scm);  // a leftover of an interrupted run
  // The service executable and its log sit beside the tests. The old log is removed so every
  // search below sees only this run's lines.
  const auto exe = besideTests("zarvo_test_service.exe");
  const auto log = besideTests("zarvo_test_service.log");
  std::filesystem::remove(log);
  // Hands installWindowsService the test service's path where the agent would pass its own.
  auto exePath = [&] { return Expected<std::string>(exe.string()); };

  ASSERT_TRUE(op::installWindowsService(*scm, exePath));
  // A second install must fail and name the existing service.
  auto twice = op::installWindowsService(*scm, exePath);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "service ZARVOBrevanter already exists");

  {
  Scm m;
  ASSERT_TRUE(m.open()) << "error " << m.error;
  {
    SCOPED_TRACE("the configuration as the manager holds it");
    // 8192 bytes must hold the configuration with its strings. need is never used to grow the
    // buffer, so a larger answer fails the assertion.
    std::vector<BYTE> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfigW(m.service(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &need));
    const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    // The stored command line must be exactly what op::quoteExecutablePath makes of the path.
    EXPECT_EQ(win32::toUtf8(c->lpBinaryPathName), op::quoteExecutablePath(exe.string()));
    EXPECT_EQ(win32::toUtf8(c->lpDisplayName), "ZARVO Brevanter Security Agent");
    // The same buffer is reused for the description, overwriting the configuration read above.
    ASSERT_TRUE(QueryServiceConfig2W(m.service(), SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()), &need));
    EXPECT_EQ(win32::toUtf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription),
              "ZARVO Trellvox security monitoring agent for Windows");
    HKEY key = nullptr;
    // Installing also creates an event-log source key under Application named after the service.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZARVOBrevanter",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD types = 0, size = sizeof types;
    EXPECT_EQ(RegQueryValueExW(key, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&types), &size), ERROR_SUCCESS);
    EXPECT_EQ(types, 7u);
    RegCloseKey(key);
  }
  {
    SCOPED_TRACE("start: the dispatcher runs our handler");
    // The manager starts zarvo_test_service.exe, whose main writes the log lines searched for
    // here.
    ASSERT_TRUE(StartServiceW(m.service(), 0, nullptr));
    std::vector<DWORD> seen;
    ASSERT_TRUE(m.waitFor(SERVICE_RUNNING, seen));
    // RUNNING can be seen before the run loop has written its first line, so this waits up to 200
    // × 50 ms for it.
    for (int t = 0; t < 200 && fileText(log).find("run loop started") == std::string::npos; ++t) Sleep(50);
    EXPECT_NE(fileText(log).find("started by service manager: yes"), std::string::npos) << fileText(log);
    EXPECT_NE(fileText(log).find("run loop started"), std::string::npos) << fileText(log);
  }
  {
    SCOPED_TRACE("pause stops the collectors and continue lets them run; the run loop goes on");
    SERVICE_STATUS st{};
    std::vector<DWORD> seen;
    // One seen vector covers both the pause and the continue.
    ASSERT_TRUE(ControlService(m.service(), SERVICE_CONTROL_PAUSE, &st));
    EXPECT_TRUE(m.waitFor(SERVICE_PAUSED, seen));
    ASSERT_TRUE(ControlService(m.service(), SERVICE_CONTROL_CONTINUE, &st));
    EXPECT_TRUE(m.waitFor(SERVICE_RUNNING, seen));
    // After resuming, "collectors paused" must come before "collectors resumed", and no shutdown
    // lines may exist yet: pausing must not end the run loop.
    for (int t = 0; t < 100 && fileText(log).find("collectors resumed") == std::string::npos; ++t) Sleep(50);
    const std::string text = fileText(log);
    const auto paused = text.find("collectors paused");
    ASSERT_NE(paused, std::string::npos) << text;
    EXPECT_GT(text.find("collectors resumed"), paused) << text;
    EXPECT_EQ(text.find("run loop shutdown lines"), std::string::npos);
  }
  {
    SCOPED_TRACE("stop: stop pending with a wait hint as the request is handed over, then stopped once the run "
                 "loop's shutdown lines are written");
    SERVICE_STATUS st{};
    // The status returned is the one the handler reported on taking the request. Because no
    // controls are accepted, nothing more can be sent while the run loop shuts down.
    ASSERT_TRUE(ControlService(m.service(), SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_GT(st.dwWaitHint, 0u);
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    std::vector<DWORD> seen;
    ASSERT_TRUE(m.waitFor(SERVICE_STOPPED, seen));
    // The program writes "service mode ended" only after runAsWindowsService returns. Finding it
    // after the shutdown lines shows that service mode waited for the run loop.
    for (int t = 0; t < 100 && fileText(log).find("service mode ended") == std::string::npos; ++t) Sleep(50);
    const std::string text = fileText(log);
    const auto shutdown = text.find("run loop shutdown lines");
    const auto ended = text.find("service mode ended");
    ASSERT_NE(shutdown, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(shutdown, ended);
  }
  {
    SCOPED_TRACE("restart from within the service, as auto-update does");
    // A fresh log lets the counts below cover only the restart.
    std::filesystem::remove(log);
    // The run loop removes this marker and calls restartService only when the removal succeeds, so
    // only the first run of this start restarts the service.
    testing::writeAll(besideTests("zarvo_test_service.restart").string(), "");
    ASSERT_TRUE(StartServiceW(m.service(), 0, nullptr));
    auto count = [&](const std::string& needle) {
      const std::string text = fileText(log);
      int n = 0;
      // Each search resumes one character past the last match, so every occurrence is counted.
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    // The helper stops this run (its shutdown lines written) and starts a second one.
    for (int t = 0; t < 600 && count("run loop started") < 2; ++t) Sleep(50);
    EXPECT_EQ(count("restart helper started"), 1) << fileText(log);
    EXPECT_EQ(count("run loop started"), 2) << fileText(log);
    // One set of shutdown lines: the first run, stopped by the helper. The second run is still
    // going.
    EXPECT_EQ(count("run loop shutdown lines"), 1) << fileText(log);
    std::vector<DWORD> seen;
    // The second run is stopped, so removal below finds the service stopped.
    ASSERT_TRUE(m.waitFor(SERVICE_RUNNING, seen));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(m.service(), SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(m.waitFor(SERVICE_STOPPED, seen));
  }
  }  // our own handles closed: the manager removes a deleted service once none is open
  ASSERT_TRUE(op::removeWindowsService(*scm));
  auto again = op::removeWindowsService(*scm);
  ASSERT_FALSE(again);
  // A second removal fails with a message naming the service.
  EXPECT_EQ(again.error().text(), "service ZARVOBrevanter is not installed");
}

// Wine accepts the recovery actions but keeps none of them: only real Windows reads them back.
TEST(WindowsServiceUnderManager, RecoveryActionsWindowsOnly) {
  auto scm = newSystemServiceManager();
  (void)op::removeWindowsService(*scm);
  const auto exe = besideTests("zarvo_test_service.exe");
  ASSERT_TRUE(op::installWindowsService(*scm, [&] { return Expected<std::string>(exe.string()); }));
  {
  Scm m;
  ASSERT_TRUE(m.open());
  std::vector<BYTE> buf(8192);
  DWORD need = 0;
  // Three restart actions with growing delays; only the first action's type is checked.
  ASSERT_TRUE(QueryServiceConfig2W(m.service(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &need));
  const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  ASSERT_EQ(fa->cActions, 3u);
  EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(fa->lpsaActions[0].Delay, 5000u);
  EXPECT_EQ(fa->lpsaActions[1].Delay, 10000u);
  EXPECT_EQ(fa->lpsaActions[2].Delay, 30000u);
  }
  // The service is removed only after the block above has closed this test's own handles.
  ASSERT_TRUE(op::removeWindowsService(*scm));
}

}  // namespace
}  // namespace zarvo::platform
