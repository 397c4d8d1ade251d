// What is Windows' own in the process runner: the command line the child parses back, paths
// with spaces and non-ASCII characters, environment names in any case, unsigned exit codes,
// programs on PATH, and start failures told by their codes (texts differ under Wine). The shared
// behaviour is in ../process_test.cpp.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/command_line.h"
#include "platform/win32/win32.h"
#include "unit/platform/process_test_support.h"

#include <sddl.h>
#include <shellapi.h>  // CommandLineToArgvW, the system's own command-line parser

namespace zarvo::testing {

std::string childProgram() {
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  return (std::filesystem::path(std::wstring(self, n)).parent_path() / "zarvo_test_child.exe").string();
}

bool processGone(std::int64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const DWORD w = WaitForSingleObject(h, 5000);  // real-time: a real process's end
  CloseHandle(h);
  return w == WAIT_OBJECT_0;
}

}  // namespace zarvo::testing

namespace zarvo::platform {
namespace {

using testing::child;
using testing::childProgram;
using testing::FakeClock;
using testing::printedArgs;
using testing::splitLines;
using testing::TempDir;

class Win32ProcessRunnerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  SystemProcessRunner runner{clock};
  TempDir dir;
};

TEST_F(Win32ProcessRunnerTest, FindsCmdOnPathWithItsOwnExitStatus) {
  ProcessSpec spec;
  spec.program = "cmd.exe";  // found on PATH
  spec.args = {"/c", "echo from-cmd& exit /b 7"};
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError->text();
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(splitLines(r.stdoutText), std::vector<std::string>{"from-cmd"});
}

// The command line is rebuilt from the argument list; the child's C runtime must split it back
// into exactly that list, whatever the arguments hold.
// A folder on PATH that every user can write (Wine keeps Everyone's rights as the Unix bits of
// "others") is passed over: its program would run as the agent's account.
TEST_F(Win32ProcessRunnerTest, BareNamesAreNotFoundWhereOtherAccountsCanWrite) {
  const std::string open = dir.file("open"), closed = dir.file("closed");
  for (const auto& d : {open, closed}) {
    std::filesystem::create_directories(d);
    std::filesystem::copy_file(childProgram(), d + "\\zarvoprobe.exe");
  }
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   &everyone, nullptr));
  ASSERT_TRUE(SetFileSecurityW(win32::toWide(open).c_str(), DACL_SECURITY_INFORMATION, everyone));
  LocalFree(everyone);
  testing::LogCapture log;
  ProcessSpec spec;
  spec.program = "zarvoprobe";
  spec.args = {"out:ran"};
  {
  const testing::ScopedEnv path("PATH", open + ";" + closed);
  auto found = lookPath("zarvoprobe");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, closed + "\\zarvoprobe.exe");
  EXPECT_EQ(runner.run(Context::background(), spec).stdoutText, "ran");
  }
  const testing::ScopedEnv path("PATH", open);
  auto refused = lookPath("zarvoprobe");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isPermissionDenied()) << refused.error().text();
  EXPECT_EQ(refused.error().text(),
            "exec: \"zarvoprobe\": found on %PATH% only where Everyone can write to " + open);
  EXPECT_FALSE(runner.run(Context::background(), spec).started);
  EXPECT_EQ(log.count("WARNING: programs on PATH in " + open + " are not run: Everyone can write to " + open), 1);
}

TEST_F(Win32ProcessRunnerTest, ChildSeesExactlyTheArguments) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "\"", "\\", "a\\\"b", "a\\\\b c", "C:\\Program Files\\",
      "x y\\\\", "trailing\\", "%PATH%", "&|<>^", "caf\xc3\xa9 \xe2\x82\xac", "", "--flag=\"q\""};
  ProcessSpec spec = child({"args"});
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  EXPECT_EQ(printedArgs(r.stdoutText), args);

  // The same through the system's own parser of command lines.
  const std::wstring line = win32::toWide(windowsCommandLine(spec.program, spec.args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 2; i < n; ++i) parsed.push_back(win32::toUtf8(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(parsed, args);
}

TEST_F(Win32ProcessRunnerTest, ProgramAndFolderPathsWithSpacesAndNonAsciiCharacters) {
  const auto folder = dir.path() / std::filesystem::path(u8"dir with sp\u00e4ces \u20ac");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(childProgram(), folder / "the child.exe");
  ProcessSpec spec;
  spec.program = (folder / "the child").string();  // ".exe" is added
  spec.args = {"cwd", "args", "x"};
  spec.workDir = folder.string();
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  EXPECT_EQ(r.stdoutText, folder.string() + "\n" + std::string("x\0", 2));
}

TEST_F(Win32ProcessRunnerTest, EnvironmentAdditionsReplaceNamesInAnyCase) {
  testing::ScopedEnv agentOwn("ZARVO_ENV_CASE", "from the agent");
  testing::ScopedEnv inherited("ZARVO_ENV_KEPT", "kept");
  ProcessSpec spec = child({"env:ZARVO_ENV_"});
  spec.env = {{"zarvo_env_case", "first"}, {"ZARVO_ENV_NEW", "x"}, {"Zarvo_Env_Case", "later wins"}};
  auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << (r.startError ? r.startError->text() : r.stderrText);
  auto lines = splitLines(r.stdoutText);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ZARVO_ENV_KEPT=kept", "ZARVO_ENV_NEW=x", "Zarvo_Env_Case=later wins"}));
}

// Only programs CreateProcessW starts by itself: a batch file would go through cmd.exe, which
// parses the command line again.
TEST_F(Win32ProcessRunnerTest, RefusesFilesThatAreNoProgramsByCode) {
  testing::writeAll(dir.file("plain.exe"), "not a program");
  testing::writeAll(dir.file("script.cmd"), "@echo hi");
  for (const char* file : {"plain.exe", "script.cmd"}) {
    SCOPED_TRACE(file);
    ProcessSpec spec;
    spec.program = dir.file(file);
    auto r = runner.run(Context::background(), spec);
    EXPECT_FALSE(r.started);
    ASSERT_TRUE(r.startError);
    EXPECT_EQ(r.startError->code(), ErrorCode::InvalidArgument) << r.startError->text();
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST_F(Win32ProcessRunnerTest, ExitCodesAreUnsigned32Bit) {
  for (const std::int64_t code : {0LL, 1LL, 259LL, 3221225477LL /* 0xC0000005 */, 4294967295LL}) {
    SCOPED_TRACE(code);
    auto r = runner.run(Context::background(), child({"exit:" + std::to_string(code)}));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, code);
  }
}

}  // namespace
}  // namespace zarvo::platform
