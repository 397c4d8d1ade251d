// The in-place file: each rewrite leaves exactly the new text, whatever was there before.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "fakes/test_support.h"

namespace zarvo::platform {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Each case optionally seeds the file, opens it, applies its rewrites in order and compares the
// whole file after every step. For example, in "shorter than the old text" 4096 x's become
// "0123\n". The file must then hold exactly those 5 bytes, so a rewrite has to drop the old tail
// rather than overwrite a prefix.
TEST(InPlaceFile, EachRewriteLeavesExactlyTheNewText) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // empty: no file yet
    // Every case lists at least one rewrite, because the final check calls back() on this vector.
    std::vector<std::string> rewrites;
  } cases[] = {
      {"created when missing", std::nullopt, {"000000000000000042\n"}},
      {"same length over same length", "000000000000000001\n", {"000000000000000002\n", "000000000000000003\n"}},
      {"shorter than the old text", std::string(4096, 'x'), {"0123\n"}},
      {"longer, then shorter again", "7\n", {"0000000000000000007\n", "12\n", "3\n"}},
      {"empty", "old text\n", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("side");
    // The file is seeded before open, so open meets existing text; cases with nullopt check that
    // open creates the file.
    if (c.before) writeAll(path, *c.before);
    auto f = InPlaceFile::open(path);
    ASSERT_TRUE(f) << f.error().text();
    if (c.before) {
      EXPECT_EQ(readAll(path), *c.before) << "opening keeps the old text";
    }
    for (const auto& text : c.rewrites) {
      ASSERT_TRUE(f->rewrite(text));
      EXPECT_EQ(readAll(path), text);  // visible to readers while held open
    }
    ASSERT_TRUE(f->close());
    // Closing must not change what the last rewrite left.
    EXPECT_EQ(readAll(path), c.rewrites.back());
  }
}

// During one handle's lifetime, readFile sees the current text and a move hands the open file on.
// Both the moved-from handle and a closed handle refuse rewrites, and the path can be removed
// afterwards.
TEST(InPlaceFile, HeldOpenTheFileCanStillBeReadAndRemoved) {
  TempDir dir;
  const std::string path = dir.file("side");
  auto f = InPlaceFile::open(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->rewrite("5\n"));
  auto text = readFile(path);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "5\n");
  InPlaceFile moved = std::move(*f);
  ASSERT_TRUE(moved.rewrite("6\n"));
  // f still holds an InPlaceFile after the move, so calling through it is valid; only the rewrite
  // must fail.
  EXPECT_FALSE(f->rewrite("7\n")) << "a moved-from file is closed";
  ASSERT_TRUE(moved.close());
  EXPECT_FALSE(moved.rewrite("8\n"));
  ASSERT_TRUE(removeFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// open creates no missing parent folders, and the failure is classed as not found.
TEST(InPlaceFile, OpenInAMissingFolderFails) {
  TempDir dir;
  auto f = InPlaceFile::open(dir.file("no/such/folder/side"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().isNotFound()) << f.error().text();
}

}  // namespace
}  // namespace zarvo::platform
