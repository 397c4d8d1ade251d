// Queue file behaviour that rests on POSIX file semantics: permission bits, lookup errors, and
// writes cut short at the edge of a full disk.
#include "pipeline/queue_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "fakes/test_support.h"

namespace zarvo::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(QueueFilesPosix, AppendCreatesTheFolder0700AndTheFile0600WhateverTheUmask) {
  const mode_t saved = ::umask(0);
  testing::TempDir dir;
  const std::string q = dir.file("q/queue.jsonl");
  ASSERT_TRUE(appendLinesToQueue(q, {"one"}));
  ASSERT_TRUE(appendLineToDockerQueue(dir.file("d/docker.jsonl"), "two"));
  ASSERT_TRUE(writeDeadLetter(q, "three", WallTime{}));
  ::umask(saved);
  for (const auto& file : {q, dir.file("d/docker.jsonl"), deadLetterPath(q)}) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  }
  for (const auto& folder : {dir.file("q"), dir.file("d")}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

TEST(QueueFilesPosix, QueuePathThatCannotBeLookedUpFailsTheRotationWithItsContext) {
  testing::TempDir dir;
  const std::string loop = dir.file("loop.jsonl");
  fs::create_symlink(loop, loop);  // a symbolic link to itself
  auto r = rotateAllQueues({loop}, dir.file("q.jsonl"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("stat " + loop + ": ", 0), 0u) << r.error().text();
}

// The process's file-size limit stands in for a full disk: a write that crosses it is cut short,
// and the next one fails, just as at the edge of a full file system.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

TEST(QueueFilesPosix, ALineCutShortByAFullDiskIsTakenBackAndTheQueueStaysWhole) {
  testing::TempDir dir;
  const std::string q = dir.file("queue.jsonl");
  ASSERT_TRUE(appendLinesToQueue(q, {R"({"n":1})"}));
  {
    FileSizeLimit full(12);  // room for 4 more bytes only
    auto r = appendLinesToQueue(q, {R"({"n":2,"pad":"xxxxxxxx"})"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("write " + q), std::string::npos) << r.error().text();
    EXPECT_FALSE(appendFileToQueue(q, q));  // the leftover copy meets the same edge
  }
  EXPECT_EQ(testing::readAll(q), "{\"n\":1}\n");
  ASSERT_TRUE(appendLinesToQueue(q, {R"({"n":3})"}));
  EXPECT_EQ(testing::readAll(q), "{\"n\":1}\n{\"n\":3}\n");
}

}  // namespace
}  // namespace zarvo::pipeline
