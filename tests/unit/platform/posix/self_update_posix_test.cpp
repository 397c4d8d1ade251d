// The POSIX pieces of replacing the agent's program: a download that cannot be planted, the
// private folder, the swap across file systems, the search path.
#include "platform/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clock.h"
#include "fakes/test_support.h"
#include "platform/env.h"
#include "platform/process.h"
#include "unit/platform/process_test_support.h"

namespace zarvo::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask keeps
// the permission, setuid, setgid and sticky bits and drops the file-type bits.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SelfUpdatePosix, ExclusiveCreateNeverFollowsOrReusesAPlantedFile) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  testing::writeAll(victim, "precious");
  const std::string link = dir.file("link");
  fs::create_symlink(victim, link);
  // The link and the victim both already exist, so the exclusive create refuses each one, and the
  // victim keeps its bytes through both attempts.
  EXPECT_FALSE(createFileExclusive(link, "evil"));
  EXPECT_FALSE(createFileExclusive(victim, "evil"));
  EXPECT_EQ(testing::readAll(victim), "precious");

  const std::string fresh = dir.file("fresh");
  ASSERT_TRUE(createFileExclusive(fresh, "new bytes"));
  EXPECT_EQ(testing::readAll(fresh), "new bytes");
  // A newly created file is owner read-write only, whatever its content.
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST(SelfUpdatePosix, PrivateFoldersAreOwnerOnlyWithFreshNames) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  // TMPDIR points into the test folder, so both private folders are created there and can be
  // checked as its children.
  auto a = makePrivateTempDir("zarvo-update-");
  auto b = makePrivateTempDir("zarvo-update-");
  ASSERT_TRUE(a && b);
  // Two calls with the same prefix must still give distinct names.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("zarvo-update-"));
  EXPECT_EQ(modeOf(*a), 0700u);
  testing::writeAll(*a + "/f", "x");
  removeTree(*a);
  EXPECT_FALSE(fs::exists(*a));
}

TEST(SelfUpdatePosix, InstallAcrossFileSystemsCopiesBesideTheTargetFirst) {
  TempDir dir;
  const fs::path other = "/dev/shm";
  struct stat a{}, b{};
  // The test needs /dev/shm to have a device number different from the temp folder's and to be
  // writable; otherwise the install would not cross file systems.
  if (::stat(other.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::access(other.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system here";
  }
  // The temp folder's own name keeps the source name distinct between runs, because /dev/shm is a
  // shared folder.
  const std::string source = (other / ("zarvo-install-test-" + dir.path().filename().string())).string();
  testing::writeAll(source, "new program");
  ::chmod(source.c_str(), 0755);
  const std::string target = dir.file("agent");
  testing::writeAll(target, "old program");
  ASSERT_TRUE(installProgramFile(source, target)) << "cross-device rename";
  EXPECT_EQ(testing::readAll(target), "new program");
  EXPECT_EQ(modeOf(target), 0755u);
  EXPECT_FALSE(fs::exists(source));
  // Only the target remains in its folder, so the copy placed beside it has been moved over it and
  // no temporary name is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "agent");
}

TEST(SelfUpdatePosix, FindOnPathWantsAnExecutableFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin1");
  // bin1's tool lacks execute bits and bin2's tool is a folder, so the search must reach bin3 even
  // though it comes last in PATH.
  fs::create_directories(dir.path() / "bin2" / "tool");  // a folder of that name is passed over
  fs::create_directories(dir.path() / "bin3");
  testing::writeAll(dir.file("bin1/tool"), "");  // not executable
  testing::writeAll(dir.file("bin3/tool"), "");
  ::chmod(dir.file("bin3/tool").c_str(), 0755);
  ScopedEnv path("PATH", dir.file("bin1") + ":" + dir.file("bin2") + ":" + dir.file("bin3"));
  // The result is the full path in the matching folder, not just the name.
  EXPECT_EQ(findOnPath("tool"), dir.file("bin3/tool"));
  EXPECT_EQ(findOnPath("absent"), std::nullopt);
}

TEST(SelfUpdatePosix, ExecutablePathIsThisProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p);
  EXPECT_EQ(fs::path(*p).filename(), "zarvo_unit_tests");
}

// The exec-style restart, for real: this test program runs itself with the test below, which
// replaces its process with the child program; the child's output shows that the arguments and
// the environment came along.
TEST(SelfUpdatePosix, ExecSelfKeepsTheArgumentsAndTheEnvironment) {
  auto self = executablePath();
  ASSERT_TRUE(self);
  SystemProcessRunner runner(realClock());
  ProcessSpec spec;
  spec.program = *self;
  // The gtest filter makes the spawned copy run only the child side. The other arguments ride
  // along so that the child program can echo them after the exec.
  spec.args = {"env:ZARVO_EXEC_TEST_", "args", "--gtest_filter=SelfUpdatePosix.ExecSelfChildSide"};
  spec.env = {{"ZARVO_EXEC_TEST_TARGET", testing::childProgram()}};
  spec.timeLimit = std::chrono::seconds(30);
  const auto r = runner.run(Context::background(), spec);
  ASSERT_TRUE(r.succeeded()) << r.stdoutText << r.stderrText;
  // The expected tail is the environment line ending in a newline, then the last argument ending
  // in a NUL byte, in that order.
  const std::string want = "ZARVO_EXEC_TEST_TARGET=" + testing::childProgram() + "\n" +
                           std::string("--gtest_filter=SelfUpdatePosix.ExecSelfChildSide") + '\0';
  EXPECT_TRUE(r.stdoutText.ends_with(want)) << r.stdoutText;
}

// The other side of the test above; skipped when run on its own.
TEST(SelfUpdatePosix, ExecSelfChildSide) {
  const auto target = lookupEnv("ZARVO_EXEC_TEST_TARGET");
  if (!target) GTEST_SKIP() << "runs only as the child of ExecSelfKeepsTheArgumentsAndTheEnvironment";
  // Output still in the stdout buffer would be lost when the process image is replaced, so it is
  // flushed first.
  std::fflush(stdout);
  const Error e = execSelf(*target);
  // Reaching this line means execSelf came back with an error rather than replacing the process.
  FAIL() << e.text();
}

}  // namespace
}  // namespace zarvo::platform
