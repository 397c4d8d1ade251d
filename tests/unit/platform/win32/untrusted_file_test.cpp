// What can stand in the place of a history file on Windows: devices, pipes and folders are
// refused before anything is read; a file keeps its identity until another is renamed over it.
#include "platform/untrusted_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

TEST(UntrustedFileWin32, OnlyDiskFilesAreOpenedAndRenamesChangeTheIdentity) {
  testing::TempDir dir;
  EXPECT_FALSE(UntrustedFile::open("CON").has_value());
  for (const std::string& path : {std::string("NUL"), std::string("\\\\.\\pipe\\zarvo-history"), dir.path().string()}) {
    SCOPED_TRACE(path);
    auto f = UntrustedFile::open(path);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().isPermissionDenied()) << f.error().text();
  }
  const std::string h = dir.file("history.txt");
  testing::writeAll(h, "0123456789");
  auto first = UntrustedFile::open(h);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->size(), 10u);
  std::string text;
  EXPECT_EQ(first->readAt(4, text, 100).value(), 6u);
  EXPECT_EQ(text, "456789");
  EXPECT_EQ(first->readAt(10, text, 100).value(), 0u);
  testing::writeAll(h, "rewritten in place");  // the open handle shares writing
  const FileIdentity id = first->identity();
  EXPECT_EQ(UntrustedFile::open(h)->identity(), id);
  first = fail(Error::notFound("closed"));
  testing::writeAll(dir.file("new.txt"), "x");
  std::filesystem::rename(dir.file("new.txt"), h);
  EXPECT_NE(UntrustedFile::open(h)->identity(), id);
  EXPECT_TRUE(UntrustedFile::open(dir.file("missing.txt")).error().isNotFound());
}

}  // namespace
}  // namespace zarvo::platform
