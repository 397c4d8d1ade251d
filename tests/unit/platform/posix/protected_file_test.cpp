/*
 * Checks that readAdminOnlyFile returns a file's contents only when neither the file nor its
 * folder can be written by other users and the owner is root or the running account; otherwise it
 * fails with a permission-denied error naming the cause. One file and its folder go through mode
 * changes in sequence, so each step resets the modes it needs. The group-write case and the
 * foreign-owner case depend on the effective ids, and the test ends with the size limit, a missing
 * file and a FIFO.
 */
#include "platform/protected_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

using testing::TempDir;

TEST(ProtectedFilePosix, ReadsOnlyWhatNobodyElseCanChange) {
  TempDir dir;
  const auto sub = dir.path() / "etc";
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0755);
  const std::string path = (sub / "policy.json").string();
  testing::writeAll(path, "{}");
  ::chmod(path.c_str(), 0644);
  // The limit of 100 bytes is far above the two-byte content, so only the modes and the owner
  // decide this first read.
  auto ok = readAdminOnlyFile(path, 100);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "{}");

  struct Case {
    mode_t fileMode, folderMode;
    std::string error;
  };
  const Case cases[] = {
      {0666, 0755, path + " can be written by every user"},
      {0664, 0755, path + " can be written by the members of group " + std::to_string(::getegid())},
      {0644, 0777, "folder " + sub.string() + " can be written by every user"},
  };
  for (const auto& c : cases) {
    if (::getegid() == 0 && c.fileMode == 0664) continue;  // the root group is trusted
    SCOPED_TRACE(c.error);
    ::chmod(path.c_str(), c.fileMode);
    ::chmod(sub.c_str(), c.folderMode);
    auto r = readAdminOnlyFile(path, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isPermissionDenied());
    EXPECT_EQ(r.error().text(), c.error);
  }
  if (::geteuid() == 0) {
    // Another account's file, as only root can make one here.
    ::chmod(path.c_str(), 0644);
    ::chmod(sub.c_str(), 0755);
    // Any non-root uid would do here. Changing the owner back to 0 afterwards lets the later
    // steps, run as root, read the file again.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto r = readAdminOnlyFile(path, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), path + " is owned by uid 65534, neither root nor the agent's own account");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
  // A sticky shared folder (as /tmp) lets nobody swap another's file.
  ::chmod(path.c_str(), 0644);
  ::chmod(sub.c_str(), 01777);
  // 01777 is writable by every user, like 0777 above, but with the sticky bit set, and that is
  // accepted.
  EXPECT_TRUE(readAdminOnlyFile(path, 100));
  ::chmod(sub.c_str(), 0755);

  // A limit of 1 byte is below the two bytes of "{}", so the read fails as an invalid argument.
  auto big = readAdminOnlyFile(path, 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().isInvalidArgument());
  EXPECT_TRUE(readAdminOnlyFile((sub / "missing.json").string(), 100).error().isNotFound());
  const auto fifo = (sub / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused as an invalid argument even though it has an owner-only mode and sits in a
  // 0755 folder.
  EXPECT_TRUE(readAdminOnlyFile(fifo, 100).error().isInvalidArgument());
}

}  // namespace
}  // namespace zarvo::platform
