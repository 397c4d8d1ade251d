/*
 * Tests QueueFlushWorker, which reads a work file in batches and hands each batch to an upload
 * callback. The callback records every batch and fails on the batch numbered failOnBatch. The
 * fixture's FileQueueStore supplies dead-letter writing beside queue.jsonl, and sent() checks
 * whether the resume offset recorded for the work file covers its whole size. A failed upload
 * leaves the work file untouched, and the next flush resumes at the failed batch.
 */
#include "pipeline/flush_worker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "pipeline/resume_offset.h"

namespace zarvo::pipeline {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class FlushWorkerTest : public ::testing::Test {
 protected:
  // Member order matters: dir and clock are built before queues, and batches and failOnBatch exist
  // before worker's callback can run.
  FlushWorkerTest()
      : queues({dir.file("queue.jsonl")}, dir.file("docker.jsonl"), clock),
        worker(queues, [this](const Context&, std::span<const std::string> batch) -> Expected<void> {
          batches.emplace_back(batch.begin(), batch.end());
          // The size is at least 1 after the push, so the default failOnBatch of 0 never fails a
          // batch.
          if (static_cast<int>(batches.size()) == failOnBatch) return fail(Error::unavailable("server error (attempt 3/3): status=500"));
          return {};
        }) {}

  std::string work() const { return dir.file("queue.jsonl.work"); }
  // Every line dealt with: the file is kept, its end recorded, until the next rotation.
  bool sent() const { return sentInFull(work(), std::filesystem::file_size(work())); }
  // The doubled braces are fmt escapes, so record(3) yields {"n":3}.
  static std::string record(int i) { return fmt::format(R"({{"n":{}}})", i); }

  testing::TempDir dir;
  testing::FakeClock clock;
  FileQueueStore queues;
  std::vector<std::vector<std::string>> batches;
  int failOnBatch = 0;
  QueueFlushWorker worker;
};

TEST_F(FlushWorkerTest, BatchesInFileOrderThenRecordsTheEnd) {
  std::string text;
  // Odd records end in CRLF and even ones in LF. At a batch size of 100, the 250 records give
  // batches of 100, 100 and 50.
  for (int i = 1; i <= 250; ++i) text += record(i) + (i % 2 ? "\r\n" : "\n");
  testing::writeAll(work(), text);
  ASSERT_TRUE(worker.flush(Context::background(), work(), "main", 100));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0], record(1));  // the carriage return is gone
  EXPECT_EQ(batches[2][49], record(250));
  EXPECT_TRUE(sent());
}

TEST_F(FlushWorkerTest, BlankFileUploadsNothingAndIsDealtWith) {
  testing::LogCapture logs;
  // Lines holding only white space give no batch and no log line, yet the file still counts as
  // sent.
  testing::writeAll(work(), "\n   \n\t\n");
  ASSERT_TRUE(worker.flush(Context::background(), work(), "main", 100));
  EXPECT_TRUE(batches.empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(sent());
}

TEST_F(FlushWorkerTest, AFailedSecondBatchKeepsItAndTheUnreadRestInTheWorkFile) {
  testing::LogCapture logs;
  std::string text;
  for (int i = 1; i <= 250; ++i) text += record(i) + "\n";
  testing::writeAll(work(), text);
  failOnBatch = 2;
  auto r = worker.flush(Context::background(), work(), "main", 100);
  ASSERT_FALSE(r);
  // The second batch fails, and the logged size of 100 docs is that batch's.
  EXPECT_TRUE(logs.contains("uploadLogs error (main, 100 docs): server error (attempt 3/3): status=500"));
  EXPECT_EQ(testing::readAll(work()), text);
  // No queue.jsonl appears, so the failure does not move lines back into the queue.
  EXPECT_FALSE(std::filesystem::exists(dir.file("queue.jsonl")));
  // The next flush starts at the failed batch.
  batches.clear();
  failOnBatch = 0;
  // The resumed flush sends records 101 to 200 and then 201 to 250.
  ASSERT_TRUE(worker.flush(Context::background(), work(), "main", 100));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].front(), record(101));
  EXPECT_EQ(batches[1].back(), record(250));
  EXPECT_TRUE(sent());
}

TEST_F(FlushWorkerTest, MalformedAndOverlongLinesAreDeadLetteredAndReadingGoesOn) {
  testing::LogCapture logs;
  const std::string shortBad = "this is not json!!!!";  // 20 bytes
  // At 300 bytes, this line is logged cut to its first 100 characters, as the next checks show.
  const std::string longBad(300, 'x');
  // Longer than the reader's line limit, so the scanner reports an error; the line is still
  // dead-lettered and reading goes on.
  const std::string huge = R"({"big":")" + std::string(70000, 'a') + R"("})";
  testing::writeAll(work(), record(1) + "\n" + shortBad + "\n" + longBad + "\n" + huge + "\n" + record(2) + "\n" +
                                R"({"a":1}})" + "\n");
  ASSERT_TRUE(worker.flush(Context::background(), work(), "main", 100));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{record(1), record(2), R"({"a":1}})"}));
  EXPECT_TRUE(logs.contains("WARNING: Invalid JSON in main, moving to dead letter: " + shortBad));
  EXPECT_TRUE(logs.contains("WARNING: Invalid JSON in main, moving to dead letter: " + std::string(100, 'x')));
  EXPECT_FALSE(logs.contains(std::string(101, 'x')));
  EXPECT_TRUE(logs.contains("scanner error (main): "));
  const auto dead = linesOf(testing::readAll(dir.file("queue.bad.jsonl")));
  // Three dead letters are expected: the short line, the long line and the overlong one.
  ASSERT_EQ(dead.size(), 3u);
  EXPECT_LT(dead[2].size(), 70000u);  // the overlong line is cut to the limit
  EXPECT_NE(dead[2].find(R"("_error":"invalid_json")"), std::string::npos);
}

TEST_F(FlushWorkerTest, MissingWorkFileFailsAndBatchSizeOneUploadsEachLine) {
  // A missing work file makes the flush fail.
  EXPECT_FALSE(worker.flush(Context::background(), work(), "main", 100));
  testing::writeAll(work(), record(1) + "\n" + record(2));  // no newline at the end
  // The last line has no newline and is still read; at a batch size of 1, each line is its own
  // batch.
  ASSERT_TRUE(worker.flush(Context::background(), work(), "main", 1));
  EXPECT_EQ(batches.size(), 2u);
}

}  // namespace
}  // namespace zarvo::pipeline
