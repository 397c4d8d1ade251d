// What a local user can put in the place of a history file that a root agent reads. The user's
// side is made here by root handing things to uid 65534 (chown), as that user would have made
// them; the end-to-end suite has a real unprivileged user do it.
#include "platform/untrusted_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

namespace fs = std::filesystem;
// kUser is the local user who aims the path; the expected refusal texts below spell out "uid
// 65534", so changing this value means changing them too.
constexpr uid_t kUser = 65534;
// kOther owns a file inside the user's folder, so the file's owner and the folder's owner differ.
constexpr uid_t kOther = 1234;

// lchown rather than chown, so a symlink itself gets the owner, which is what the link-owner
// checks read. A failing ASSERT here returns only from this helper, not from the test.
void own(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

TEST(UntrustedFilePosix, RootReadsOnlyWhatTheUserWhoAimedThePathCouldRead) {
  // Without root, lchown to other uids fails, and the owner rules these cases expect would not
  // come into play.
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule applies to an agent that runs as root: run as root";
  testing::TempDir dir;
  const std::string secret = dir.file("secret");  // a stand-in for /etc/shadow: root's, 0600 in a 0700 folder
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  testing::writeAll(secret + "/shadow", "root:$6$not-for-users\n");
  fs::permissions(secret + "/shadow", fs::perms::owner_read | fs::perms::owner_write);
  const std::string home = dir.file("home");
  fs::create_directory(home);
  own(home, kUser);
  // at() names entries in the home folder owned by kUser, whose owner the folder-owner checks
  // compare against.
  auto at = [&](const std::string& name) { return home + "/" + name; };
  testing::writeAll(at("own"), "mine\n");
  own(at("own"), kUser);
  fs::create_symlink(secret + "/shadow", at("to-secret"));
  own(at("to-secret"), kUser);
  fs::create_symlink(at("own"), at("to-own"));
  own(at("to-own"), kUser);
  fs::create_symlink("/dev/urandom", at("to-urandom"));
  own(at("to-urandom"), kUser);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  own(at("fifo"), kUser);
  testing::writeAll(at("others"), "someone else's\n");
  own(at("others"), kOther);
  testing::writeAll(at("by-root"), "written by root's shell (sudo -s)\n");
  // The hard link is made by root, so it stays root-owned and shares the secret's inode while
  // sitting in the user's folder with a second name.
  ASSERT_EQ(::link((secret + "/shadow").c_str(), at("hard-link").c_str()), 0);
  // This user-owned link to the secret folder reaches the secret through a link in the middle of
  // the path, not the last component.
  fs::create_symlink(secret, at("sub"));
  own(at("sub"), kUser);
  fs::create_directory(at("dir"));
  own(at("dir"), kUser);
  // This link points at the user's own file but is left owned by root, and the table expects it to
  // open.
  fs::create_symlink(at("own"), dir.file("roots-link"));  // root's own link: not the user's aim

  struct Case {
    std::string path;
    std::string refusal;  // empty: opened
  };
  const Case cases[] = {
      {at("own"), ""},
      {at("to-own"), ""},
      {dir.file("roots-link"), ""},
      {at("by-root"), ""},
      {secret + "/shadow", ""},
      {at("to-secret"), "reached through a link of uid 65534 but owned by uid 0"},
      {at("sub") + "/shadow", "reached through a link of uid 65534 but owned by uid 0"},
      {at("hard-link"), "owned by root, in a folder of uid 65534, and has other names (hard links)"},
      {at("others"), "owned by uid 1234, its folder by uid 65534"},
      {at("fifo"), "not a regular file"},
      {at("to-urandom"), "not a regular file"},
      {at("dir"), "not a regular file"},
  };
  // Each case either opens and yields at least one byte, or is refused with PermissionDenied and
  // the exact text "open <path>: refused, <reason>".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = UntrustedFile::open(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().text();
      std::string text;
      EXPECT_GT(f->readAt(0, text, 100).value(), 0u);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_TRUE(f.error().isPermissionDenied());
      EXPECT_EQ(f.error().text(), "open " + c.path + ": refused, " + c.refusal);
    }
  }
  // A missing last name, and a missing folder before the last name, both report NotFound rather
  // than a refusal.
  EXPECT_TRUE(UntrustedFile::open(at("missing")).error().isNotFound());
  EXPECT_TRUE(UntrustedFile::open(at("missing") + "/x").error().isNotFound());
}

TEST(UntrustedFilePosix, IdentityFollowsTheFileNotItsName) {
  testing::TempDir dir;
  const std::string h = dir.file("h");
  testing::writeAll(h, "0123456789");
  auto first = UntrustedFile::open(h);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 10u);
  std::string text;
  // Reading from offset 4 of the 10 bytes returns the 6 that remain, even though 100 were asked
  // for.
  EXPECT_EQ(first->readAt(4, text, 100).value(), 6u);
  EXPECT_EQ(text, "456789");
  // A read starting at the size returns 0 bytes, the end-of-file signal.
  EXPECT_EQ(first->readAt(10, text, 100).value(), 0u);
  testing::writeAll(h, "rewritten in place");
  // Rewriting through the same name leaves identity equal, because the same file is still there.
  EXPECT_EQ(UntrustedFile::open(h)->identity(), first->identity());
  testing::writeAll(dir.file("new"), "x");
  fs::rename(dir.file("new"), h);
  // rename puts a different file under the name h, so a fresh open's identity differs from the
  // first one's.
  EXPECT_NE(UntrustedFile::open(h)->identity(), first->identity());
}

}  // namespace
}  // namespace zarvo::platform
