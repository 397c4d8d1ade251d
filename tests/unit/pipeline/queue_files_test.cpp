/*
 * Tests the file queue layer: parsing queue path lists, appending lines, records and whole files,
 * rotating queues into .work files, writing dead letters, and appending while rotation runs.
 * Rotation moves each non-empty queue's lines into its .work file and returns those paths in input
 * order. A .work file left from an earlier pass is first appended line by line to the primary
 * queue; when that fails, both it and its queue are left in place. LeftoverWarnings limits how
 * often such a stuck leftover is reported. The last test checks that concurrent appends never
 * lose, tear or duplicate a line.
 */
#include "pipeline/queue_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/product.h"
#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"

namespace zarvo::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// getline yields no empty entry after a final newline, so a file ending in "\n" gives exactly its
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ParseQueuePaths, SplitsTrimsAndFallsBackPerSide) {
  struct Case {
    const char* value;
    QueueSide side;
    std::vector<std::string> want;
  };
  // Blank entries between commas are dropped and each name is trimmed. An all-blank or empty value
  // falls back to the default path for its side.
  const Case cases[] = {
      {" a.jsonl ,, b.jsonl ", QueueSide::Core, {"a.jsonl", "b.jsonl"}},
      {" a.jsonl ,, b.jsonl ", QueueSide::Collector, {"a.jsonl", "b.jsonl"}},
      {" , ", QueueSide::Core, {product::kCoreQueueFallback}},
      {" , ", QueueSide::Collector, {product::kCollectorQueueFallback}},
      {"", QueueSide::Core, {product::kCoreQueueFallback}},
      {"q.jsonl", QueueSide::Collector, {"q.jsonl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseQueuePaths(c.value, c.side), c.want);
  }
}

class QueueFilesTest : public ::testing::Test {
 protected:
  std::string queue() const { return dir.file("q/queue.jsonl"); }
  TempDir dir;
};

TEST_F(QueueFilesTest, AppendWritesEachNonBlankLineUnchangedWithANewline) {
  const std::string longLine = "{\"m\":\"" + std::string(70000, 'x') + "\"}";  // past the readers' limit
  const std::string badUtf8 = "{\"m\":\"\xff\xfe\"}";
  // Blank entries, including one of NBSP and tab only, are skipped. Invalid UTF-8 and a line past
  // the readers' limit are written unchanged.
  ASSERT_TRUE(appendLinesToQueue(queue(), {"one", "", "  ", "\xc2\xa0\t", badUtf8, longLine}));
  EXPECT_EQ(readAll(queue()), "one\n" + badUtf8 + "\n" + longLine + "\n");
}

TEST_F(QueueFilesTest, EmptyAppendDoesNotTouchTheDisk) {
  ASSERT_TRUE(appendLinesToQueue(queue(), {}));
  // An empty list creates neither the file nor its folder.
  EXPECT_FALSE(fs::exists(dir.file("q")));
  // A blank docker line is skipped the same way, and no folder is created for it.
  ASSERT_TRUE(appendLineToDockerQueue(dir.file("d/docker.jsonl"), " \t "));
  EXPECT_FALSE(fs::exists(dir.file("d")));
}

TEST_F(QueueFilesTest, AppendToAQueueWhoseFolderCannotBeCreatedFails) {
  // A regular file named file blocks creating folders beneath it, so mkdir fails.
  writeAll(dir.file("file"), "x");
  auto r = appendLinesToQueue(dir.file("file/sub/queue.jsonl"), {"one"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("mkdir"), std::string::npos) << r.error().text();
  EXPECT_FALSE(appendLineToDockerQueue(dir.file("file/docker.jsonl"), "one"));
}

TEST_F(QueueFilesTest, CollectorEnqueueUsesThePooledWriterAndSkipsUnwritableRecords) {
  CollectorQueue cq(queue(), dir.file("d/docker.jsonl"));
  ASSERT_TRUE(cq.enqueue({{"b", "<x>&"}, {"a", 1}}));
  // NaN cannot be written as JSON. The call still succeeds but writes nothing, as the file content
  // check shows.
  ASSERT_TRUE(cq.enqueue({{"bad", std::numeric_limits<double>::quiet_NaN()}}));
  // Keys come out sorted, and < and & are left unescaped.
  EXPECT_EQ(readAll(queue()), "{\"a\":1,\"b\":\"<x>&\"}\n");
  cq.dockerEnqueue({{"dataset", "docker.event"}});
  // Infinity is likewise dropped without a line.
  cq.dockerEnqueue({{"bad", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(readAll(dir.file("d/docker.jsonl")), "{\"dataset\":\"docker.event\"}\n");
}

TEST_F(QueueFilesTest, AppendFileCopiesBytesAndEndsAnUnterminatedLastLine) {
  std::string content;
  // 3000 lines of varying length, so the copy spans many reads.
  for (int i = 0; i < 3000; ++i) content += "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 97, 'p') + "\"}\n";
  content += "{\"tail\":true}";  // no newline
  writeAll(dir.file("src.jsonl"), content);
  ASSERT_TRUE(appendLinesToQueue(queue(), {"first"}));
  ASSERT_TRUE(appendFileToQueue(queue(), dir.file("src.jsonl")));
  ASSERT_TRUE(appendLinesToQueue(queue(), {"after"}));
  // The source's unterminated last line gets a newline before the next append.
  EXPECT_EQ(readAll(queue()), "first\n" + content + "\nafter\n");
}

TEST_F(QueueFilesTest, AppendFileOfAMissingSourceFailsWithoutCreatingTheQueue) {
  auto r = appendFileToQueue(queue(), dir.file("missing"));
  ASSERT_FALSE(r);
  // A missing source is reported as not found, and the queue file is not created.
  EXPECT_TRUE(r.error().isNotFound());
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(QueueFilesTest, RotationSkipsMissingAndEmptyQueuesAndKeepsPathOrder) {
  const std::string a = dir.file("a.jsonl"), b = dir.file("b.jsonl"), c = dir.file("c.jsonl");
  writeAll(b, "");
  writeAll(c, "{\"c\":1}\n");
  // a is missing and b is empty, so only c is rotated. The primary path a is not created by the
  // call.
  auto work = rotateAllQueues({a, b, c}, a);
  ASSERT_TRUE(work);
  EXPECT_EQ(*work, std::vector<std::string>{c + ".work"});
  EXPECT_EQ(readAll(c + ".work"), "{\"c\":1}\n");
  EXPECT_TRUE(fs::exists(c));
  // The rotated queue stays in place as an empty file, ready for new appends.
  EXPECT_EQ(fs::file_size(c), 0u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b + ".work"));
}

TEST_F(QueueFilesTest, LeftoverWorkFileIsQueuedAgainLineByLineBeforeTheRename) {
  const std::string q = queue();
  ASSERT_TRUE(appendLinesToQueue(q, {R"({"new":1})"}));
  const std::string rec1 = R"({"message":"line one\nstill one"})";
  const std::string rec2 = R"({"message":"two"})";
  // The leftover holds blank lines and a record with an escaped newline, which is still a single
  // line.
  writeAll(q + ".work", rec1 + "\n\n  \n" + rec2);
  auto work = rotateAllQueues({q}, q);
  ASSERT_TRUE(work);
  EXPECT_EQ(*work, std::vector<std::string>{q + ".work"});
  // The leftover's lines are appended after the queue's new line, and the whole queue is then
  // rotated; blank lines are dropped.
  EXPECT_EQ(splitLines(readAll(q + ".work")), (std::vector<std::string>{R"({"new":1})", rec1, rec2}));
}

TEST_F(QueueFilesTest, LeftoverThatCannotBeQueuedAgainSurvivesAndItsPathWaits) {
  const std::string a = dir.file("a.jsonl"), b = dir.file("b.jsonl");
  writeAll(a, "{\"a\":1}\n");
  writeAll(b, "{\"b\":1}\n");
  // An unreadable leftover: a folder where the work file should be.
  fs::create_directory(a + ".work");
  writeAll(a + ".work/keep", "x");
  auto work = rotateAllQueues({a, b}, a);
  ASSERT_TRUE(work);
  // a's leftover cannot be read, so a is skipped with its queue untouched, while b still rotates.
  EXPECT_EQ(*work, std::vector<std::string>{b + ".work"});
  EXPECT_EQ(readAll(a), "{\"a\":1}\n");
  EXPECT_TRUE(fs::exists(a + ".work/keep"));

  // A leftover of the second path, without a resume offset (one from an older version), whose
  // lines cannot reach the primary queue.
  fs::remove(resumeOffsetPath(b + ".work"));
  writeAll(dir.file("file"), "x");
  const std::string unwritable = dir.file("file/primary.jsonl");
  writeAll(b, "{\"b\":2}\n");
  work = rotateAllQueues({b}, unwritable);
  ASSERT_TRUE(work);
  // Nothing is returned, and both b.work and b keep their lines.
  EXPECT_TRUE(work->empty());
  EXPECT_EQ(readAll(b + ".work"), "{\"b\":1}\n");
  EXPECT_EQ(readAll(b), "{\"b\":2}\n");
}

TEST_F(QueueFilesTest, LeftoverBesideAnEmptyOrMissingQueueIsQueuedAgain) {
  // After a crash, or a failed flush of a secondary queue, nothing new may arrive in its queue.
  const std::string a = dir.file("a.jsonl"), b = dir.file("b.jsonl"), c = dir.file("c.jsonl");
  writeAll(b, "");
  writeAll(b + ".work", "{\"b\":1}\n");
  // c has no queue file at all, only a leftover.
  writeAll(c + ".work", "{\"c\":1}\n");
  auto work = rotateAllQueues({a, b, c}, a);
  ASSERT_TRUE(work);
  // Nothing is returned: the re-queued lines now sit in a and are rotated on a later call.
  EXPECT_TRUE(work->empty());
  EXPECT_FALSE(fs::exists(b + ".work"));
  EXPECT_FALSE(fs::exists(c + ".work"));
  // c's leftover went to a, and no empty queue file is created for c.
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(readAll(a), "{\"b\":1}\n{\"c\":1}\n");
  // The primary queue's own leftover beside its empty file is rotated in the same call.
  writeAll(a + ".work", readAll(a));
  writeAll(a, "");
  work = rotateAllQueues({a}, a);
  ASSERT_TRUE(work);
  // The primary queue's own leftover is queued into a, and a is then rotated, all in one call.
  EXPECT_EQ(*work, std::vector<std::string>{a + ".work"});
  EXPECT_EQ(readAll(a + ".work"), "{\"b\":1}\n{\"c\":1}\n");
}

TEST_F(QueueFilesTest, StuckLeftoverIsReportedAtMostOnceAMinute) {
  const std::string a = dir.file("a.jsonl");
  fs::create_directory(a + ".work");  // a leftover that cannot be read
  writeAll(a + ".work/keep", "x");
  FakeClock clock;
  LeftoverWarnings warnings(clock);
  testing::LogCapture log;
  const std::string line = "WARNING: cannot queue leftover work file " + a + ".work again: ";
  for (int pass = 0; pass < 3; ++pass) {
    writeAll(a, "{\"a\":1}\n");
    ASSERT_TRUE(rotateAllQueues({a}, a, &warnings));
    // Passes run at 0, 20 and 40 s, all within a minute of the first warning, so only one warning
    // is logged.
    clock.advance(std::chrono::seconds(20));
  }
  EXPECT_EQ(log.count(line), 1);
  // The clock reaches 61 s, past a minute since the first warning, so the next pass warns again.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(rotateAllQueues({a}, a, &warnings));
  EXPECT_EQ(log.count(line), 2);
  EXPECT_TRUE(fs::exists(a + ".work/keep"));
}

TEST_F(QueueFilesTest, RotationErrorsCarryTheirContext) {
  writeAll(dir.file("file"), "x");
  auto r = rotateAllQueues({dir.file("file/sub/q.jsonl")}, dir.file("q.jsonl"));
  ASSERT_FALSE(r);
  // rfind with start position 0 is a starts-with check on the error text.
  EXPECT_EQ(r.error().text().rfind("mkdir " + dir.file("file/sub") + ": ", 0), 0u) << r.error().text();

}

TEST_F(QueueFilesTest, DeadLetterLineIsExact) {
  FakeClock clock;
  // The 250 ms fraction does not appear in _ts, which is written to whole seconds.
  clock.setWall(WallTime(std::chrono::seconds(1714979289)) + std::chrono::milliseconds(250));
  FileQueueStore store({queue()}, dir.file("docker.jsonl"), clock);
  // Appending creates the q folder, which the dead-letter file beside the primary queue needs.
  ASSERT_TRUE(store.appendLines({"{}"}));
  ASSERT_TRUE(store.writeDeadLetter("  {\"a\":<b> \xff\n"));
  EXPECT_EQ(readAll(dir.file("q/queue.bad.jsonl")),
            "{\"_error\":\"invalid_json\",\"_ts\":\"2024-05-06T07:08:09Z\",\"raw\":\"{\\\"a\\\":\\u003cb\\u003e "
            "\\ufffd\"}\n");
}

TEST_F(QueueFilesTest, DeadLetterNeedsThePrimaryQueuesFolder) {
  // The primary queue's folder does not exist, so the write fails as not found without creating
  // it.
  auto r = writeDeadLetter(dir.file("absent/queue.jsonl"), "x", WallTime{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound());
  EXPECT_FALSE(fs::exists(dir.file("absent")));
}

// Producers append on several threads (single lines, batches, the docker-style single-line
// append) while the queue driver rotates in a loop and "flushes" work files by reading and
// deleting them at once, leaving some as leftovers for the next rotation. Every line must turn
// up exactly once, whole.
TEST_F(QueueFilesTest, ConcurrentAppendsDuringRotationLoseTearOrDuplicateNothing) {
  const std::string a = dir.file("a/queue.jsonl");
  const std::string b = dir.file("b/queue.jsonl");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  // Each line records its thread, index and padding length, so a torn or mixed line cannot match
  // makeLine again.
  auto makeLine = [](int t, int i) {
    // Lengths up to ~9 KB, so lines cross the copy and read chunk sizes.
    const int pad = (i * 37 + t * 101) % 9000;
    return "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'a' + t) +
           "\",\"len\":" + std::to_string(pad) + "}";
  };
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread;) {
        // Thread 3 writes only to the second queue path, one line at a time.
        if (t == 3) {
          // An outside producer of the second queue path.
          ASSERT_TRUE(appendLinesToQueue(b, {makeLine(t, i)}));
          ++i;
        } else if (i % 3 == 0 && i + 5 <= kPerThread) {
          std::vector<std::string> batch;
          for (int k = 0; k < 5; ++k) batch.push_back(makeLine(t, i + k));
          ASSERT_TRUE(appendLinesToQueue(a, batch));
          i += 5;
        } else {
          ASSERT_TRUE(appendLinesToQueue(a, {makeLine(t, i)}));
          ++i;
        }
      }
      running.fetch_sub(1);
    });
  }

  std::string flushed;
  int pass = 0;
  // Rotates both queues, then reads and deletes each work file. With leaveSome, every fourth work
  // file is kept as a leftover.
  auto drain = [&](bool leaveSome) {
    auto work = rotateAllQueues({a, b}, a);
    ASSERT_TRUE(work) << work.error().text();
    for (const auto& w : *work) {
      if (leaveSome && ++pass % 4 == 0) continue;  // the flush "failed": a leftover for next time
      flushed += readAll(w);
      ASSERT_TRUE(platform::removeFile(w));
    }
  };
  while (running.load() > 0) drain(true);
  for (auto& p : producers) p.join();
  drain(false);
  drain(false);  // a leftover of the last loop pass is re-queued, then flushed
  // Anything still in the queues or work files is counted too, so a line that was never flushed is
  // not mistaken for a lost one.
  flushed += readAll(a) + readAll(b);
  for (const auto& w : {a + ".work", b + ".work"}) {
    if (fs::exists(w)) flushed += readAll(w);
  }

  std::map<std::pair<int, int>, int> seen;
  for (const auto& line : splitLines(flushed)) {
    int t = -1, i = -1, len = -1;
    // The thread and index are parsed from the start of the line to rebuild the expected text.
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d,", &t, &i), 2) << line.substr(0, 80);
    const auto lenPos = line.rfind("\"len\":");
    ASSERT_NE(lenPos, std::string::npos) << "torn line";
    len = std::atoi(line.c_str() + lenPos + 6);
    // Comparing the whole line with its regenerated form catches both tearing and interleaving.
    ASSERT_EQ(line, makeLine(t, i)) << "torn line t=" << t << " i=" << i << " len=" << len;
    ++seen[{t, i}];
  }
  // Every thread and index pair must appear, which catches lost lines.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // And each must appear exactly once, which catches duplicates from re-queued leftovers.
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "t=" << key.first << " i=" << key.second;
}

}  // namespace
}  // namespace zarvo::pipeline
