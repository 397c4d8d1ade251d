// Queue file behaviour that rests on POSIX file semantics: permission bits and lookup errors.
#include "pipeline/queue_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(QueueFilesPosix, AppendCreatesTheFolder0755AndTheFile0644) {
  testing::TempDir dir;
  const std::string q = dir.file("q/queue.jsonl");
  ASSERT_TRUE(appendLinesToQueue(q, {"one"}));
  ASSERT_TRUE(appendLineToDockerQueue(dir.file("d/docker.jsonl"), "two"));
  for (const auto& file : {q, dir.file("d/docker.jsonl")}) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_EQ(fs::status(dir.file("q")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST(QueueFilesPosix, QueuePathThatCannotBeLookedUpFailsTheRotationWithItsContext) {
  testing::TempDir dir;
  const std::string loop = dir.file("loop.jsonl");
  fs::create_symlink(loop, loop);  // a symbolic link to itself
  auto r = rotateAllQueues({loop}, dir.file("q.jsonl"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("stat " + loop + ": ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace zarvo::pipeline
