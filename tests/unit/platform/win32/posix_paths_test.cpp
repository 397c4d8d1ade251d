// The Windows build never runs or reads the POSIX host programs and files: there such a path
// resolves against the current drive's root, which any user can write to. Under Wine the
// test's current drive is Z:, the Linux root, where /etc/os-release and /etc/machine-id really
// exist, so a build that still consulted them would read the Linux host's.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "control/credentials.h"
#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/process.h"
#include "platform/win32/win32.h"
#include "telemetry/host_facts.h"
#include "telemetry/system_metrics.h"

namespace zarvo {
namespace {

TEST(Win32PosixPaths, ProbesAndKeyDerivationTakeThePathsForTheirAbsence) {
  std::vector<std::string> ran;
  telemetry::ExecCmdFn exec = [&](const std::string& program, const std::vector<std::string>&) {
    ran.push_back(program);
    return telemetry::CommandOutput{"Planted\n", std::nullopt};
  };
  telemetry::HostFactSources sources;
  sources.execCmd = exec;
  const telemetry::HostFacts facts(sources);
  const auto os = facts.detectOS();
  EXPECT_EQ(os.name, "windows");
  EXPECT_EQ(os.version, "");

  telemetry::MetricsSources metrics;
  metrics.execCmd = exec;
  metrics.queuePaths = {"C:\\ProgramData\\ZARVO-Brevanter\\queue.jsonl"};
  (void)telemetry::collectExtendedMetrics(metrics);
  EXPECT_TRUE(ran.empty()) << ran.front();

  KeySources keys;
  keys.hostname = [] { return std::string("host-7"); };
  EXPECT_TRUE(keys.machineIdFiles.empty());
  EXPECT_TRUE(keys.fallbackAgentIdFile.empty());
  testing::ScopedEnv idFile("ZARVO_AGENT_ID_FILE", std::nullopt);
  const AgentCredentials credentials(keys);
  EXPECT_EQ(credentials.GetMachineID(), "host-7");
}

TEST(Win32PosixPaths, ProgramLookupRefusesPathsRootedWithoutADrive) {
  testing::TempDir dir;
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  const auto child = std::filesystem::path(std::wstring(self, n)).parent_path() / "zarvo_test_child.exe";
  const std::string planted = dir.file("planted.exe");
  std::filesystem::copy_file(child, planted);
  ASSERT_GE(planted.size(), 3u);
  ASSERT_EQ(planted[1], ':');

  // On the planted program's drive, its path without the drive letter names it.
  wchar_t before[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, before);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().wstring().c_str()));
  testing::FakeClock clock;
  platform::SystemProcessRunner runner(clock);
  std::string rootedSlash = planted.substr(2);
  for (char& c : rootedSlash) c = c == '\\' ? '/' : c;
  for (const std::string& program : {planted.substr(2), rootedSlash}) {
    SCOPED_TRACE(program);
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"args", "x"};
    auto r = runner.run(Context::background(), spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_EQ(r.startError->code(), ErrorCode::PermissionDenied) << r.startError->text();
  }
  // With its drive letter it runs.
  platform::ProcessSpec spec;
  spec.program = planted;
  spec.args = {"args", "x"};
  auto r = runner.run(Context::background(), spec);
  SetCurrentDirectoryW(before);
  EXPECT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
}

}  // namespace
}  // namespace zarvo
