// The work file's resume offset: outages leave the backlog where it is, restarts and kills resume
// from the first line not accepted, and a side file that cannot be trusted costs resends only.
#include "pipeline/resume_offset.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/http_test_server.h"
#include "fakes/test_support.h"
#include "pipeline/breaker.h"
#include "pipeline/flush_worker.h"
#include "pipeline/queue_files.h"
#include "pipeline/upload.h"

namespace zarvo::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readAll;
using testing::writeAll;

std::string record(int i) { return fmt::format(R"({{"n":{}}})", i); }

std::string records(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += record(i) + "\n";
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Bytes of every file in the folder, for "nothing proportional to the backlog was written".
std::uintmax_t folderBytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

TEST(ParseResumeOffset, AcceptsOnlyPlainDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0\n", 0},
      {"4096\n", 4096},
      {"17", 17},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"+5\n", std::nullopt},
      {" 5\n", std::nullopt},
      {"5 \n", std::nullopt},
      {"5\n\n", std::nullopt},
      {"12ab\n", std::nullopt},
      {"0x10\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseResumeOffset(c.text), c.want);
  }
}

TEST(ResumeOffsetWriter, OverwritesAnyOldTextWithOneFixedWidthOffset) {
  struct Case {
    const char* name;
    std::optional<std::string> old;  // the side file before; empty: none
  } cases[] = {
      {"no side file", std::nullopt},
      {"the rotation's short text", "0\n"},
      {"the widest text the parser takes", "999999999999999999\n"},
      {"a longer old text", "123456789012345678901234567890\nmore\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string work = dir.file("q.jsonl.work");
    if (c.old) writeAll(resumeOffsetPath(work), *c.old);
    auto w = ResumeOffsetWriter::open(work);
    ASSERT_TRUE(w) << w.error().text();
    for (std::uint64_t offset : {std::uint64_t{4096}, std::uint64_t{7}, std::uint64_t{123456789012}}) {
      ASSERT_TRUE(w->save(offset));
      const std::string text = readAll(resumeOffsetPath(work));
      EXPECT_EQ(text.size(), 19u) << text;
      EXPECT_EQ(parseResumeOffset(text), offset) << text;
      EXPECT_EQ(recordedResumeOffset(work), offset);
    }
    EXPECT_FALSE(w->save(1'000'000'000'000'000'000ULL)) << "wider than the parser reads";
    EXPECT_EQ(recordedResumeOffset(work), 123456789012u) << "a refused offset leaves the last one";
    w->close();
    ASSERT_TRUE(removeResumeOffset(work));
  }
}

// The flush worker over real files, with a scripted upload that records what it was given.
class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() : queues({queue()}, dir.file("docker.jsonl"), clock) {}

  std::string queue() const { return dir.file("queue.jsonl"); }
  std::string work() const { return queue() + ".work"; }
  std::string side() const { return resumeOffsetPath(work()); }
  // Every line of the work file dealt with: it is gone, or kept with its end recorded (for late
  // appends) until the next rotation removes it.
  bool done() const {
    std::error_code ec;
    const auto size = fs::file_size(work(), ec);
    return ec ? !fs::exists(work()) : sentInFull(work(), size);
  }

  QueueFlushWorker worker() {
    return QueueFlushWorker(queues, [this](const Context&, std::span<const std::string> batch) -> Expected<void> {
      ++calls;
      if (killOnCall == calls) {
        inFlight.assign(batch.begin(), batch.end());
        throw std::runtime_error("killed");  // unwinds without any of the worker's own clean-up
      }
      if (failFromCall > 0 && calls >= failFromCall) return fail(Error::unavailable("circuit breaker is open"));
      accepted.insert(accepted.end(), batch.begin(), batch.end());
      return {};
    });
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  FileQueueStore queues;
  int calls = 0;
  int failFromCall = 0;
  int killOnCall = 0;
  std::vector<std::string> accepted;
  std::vector<std::string> inFlight;
};

TEST_F(ResumeTest, AFailedBatchKeepsTheWorkFileAndTheNextPassResumesAfterTheAcceptedOnes) {
  writeAll(queue(), records(1, 250));
  auto rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(readAll(side()), "0\n");
  const std::string original = readAll(work());

  failFromCall = 2;
  auto w = worker();
  ASSERT_FALSE(w.flush(Context::background(), work(), "main", 100));
  EXPECT_EQ(readAll(work()), original);  // not rewritten
  EXPECT_EQ(readAll(side()), fmt::format("{}\n", records(1, 100).size()));
  EXPECT_EQ(readAll(queue()), "");  // nothing copied back into the queue

  // New events meanwhile wait behind the leftover.
  ASSERT_TRUE(appendLinesToQueue(queue(), {record(251)}));
  failFromCall = 0;
  rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, std::vector<std::string>{work()});
  EXPECT_EQ(readAll(queue()), record(251) + "\n");
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 100));
  EXPECT_TRUE(done());

  rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 100));
  // Every event once, in the order written.
  EXPECT_EQ(accepted, linesOf(records(1, 251)));
}

TEST_F(ResumeTest, AKillResendsOnlyTheBatchInFlight) {
  for (int acceptedBefore : {0, 1, 3}) {
    SCOPED_TRACE(acceptedBefore);
    calls = 0;
    accepted.clear();
    writeAll(queue(), records(1, 230));
    ASSERT_TRUE(queues.rotateAllQueues());
    killOnCall = acceptedBefore + 1;
    {
      auto w = worker();
      EXPECT_THROW((void)w.flush(Context::background(), work(), "main", 50), std::runtime_error);
    }
    const std::vector<std::string> before = accepted;
    ASSERT_EQ(before.size(), static_cast<std::size_t>(acceptedBefore) * 50);

    // A new process: fresh store and worker over the same files.
    killOnCall = 0;
    accepted.clear();
    FileQueueStore restarted({queue()}, dir.file("docker.jsonl"), clock);
    auto rotated = restarted.rotateAllQueues();
    ASSERT_TRUE(rotated);
    ASSERT_EQ(*rotated, std::vector<std::string>{work()});
    QueueFlushWorker w(restarted, [this](const Context&, std::span<const std::string> batch) -> Expected<void> {
      accepted.insert(accepted.end(), batch.begin(), batch.end());
      return {};
    });
    ASSERT_TRUE(w.flush(Context::background(), work(), "main", 50));
    // What the second process sent starts with the batch that was in flight, and nothing
    // accepted before the kill comes again.
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(std::vector<std::string>(accepted.begin(), accepted.begin() + 50), inFlight);
    std::vector<std::string> all = before;
    all.insert(all.end(), accepted.begin(), accepted.end());
    EXPECT_EQ(all, linesOf(records(1, 230)));
  }
}

TEST_F(ResumeTest, UnusableSideFilesMeanTheWholeFileOnceWithOneWarning) {
  const std::string text = records(1, 3);  // lines of 8 bytes each
  struct Case {
    const char* name;
    std::function<void(const std::string& side)> make;
    const char* reason;
  } cases[] = {
      {"garbage", [](const std::string& s) { writeAll(s, "zz\n"); }, "not a byte offset"},
      {"empty", [](const std::string& s) { writeAll(s, ""); }, "not a byte offset"},
      {"negative", [](const std::string& s) { writeAll(s, "-8\n"); }, "not a byte offset"},
      {"beyond the end", [](const std::string& s) { writeAll(s, "25\n"); }, "offset 25 beyond the file's 24 bytes"},
      {"inside a line", [](const std::string& s) { writeAll(s, "11\n"); }, "offset 11 not at a line start"},
      {"unreadable", [](const std::string& s) { fs::create_directory(s); }, "unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accepted.clear();
    calls = 0;
    writeAll(work(), text);
    c.make(side());
    testing::LogCapture logs;
    const std::string warning = "WARNING: resume offset of " + work() + " unusable (" + c.reason;
    {
      // The breaker is open: the first pass fails, and the second must not warn again.
      failFromCall = 1;
      auto w = worker();
      ASSERT_FALSE(w.flush(Context::background(), work(), "main", 2));
      ASSERT_FALSE(w.flush(Context::background(), work(), "main", 2));
      EXPECT_EQ(logs.count(warning), 1) << ::testing::PrintToString(logs.lines());
      failFromCall = 0;
      ASSERT_TRUE(w.flush(Context::background(), work(), "main", 2));
    }
    EXPECT_EQ(accepted, linesOf(text));
    EXPECT_TRUE(done());
    std::error_code ec;
    fs::remove_all(side(), ec);
  }
  // At the end of a file whose last line has no newline is a valid place to be.
  accepted.clear();
  writeAll(work(), record(1) + "\n" + record(2));
  writeAll(side(), fmt::format("{}\n", (record(1) + "\n" + record(2)).size()));
  testing::LogCapture logs;
  auto w = worker();
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 2));
  EXPECT_TRUE(accepted.empty());
  EXPECT_FALSE(logs.contains("unusable"));
}

TEST_F(ResumeTest, DeadLettersMoveTheOffsetAndAFailedDeadLetterStopsThere) {
  const std::string bad1 = "not json 1", bad2 = "not json 2";
  writeAll(work(), bad1 + "\n" + bad2 + "\n" + records(1, 2) + bad1 + "\n" + record(3) + "\n");
  saveResumeOffset(work(), 0).value();
  failFromCall = 1;
  auto w = worker();
  ASSERT_FALSE(w.flush(Context::background(), work(), "main", 2));
  // Both dead letters are dealt with: the offset is past them, so the next pass does not write
  // them again.
  EXPECT_EQ(parseResumeOffset(readAll(side())), (bad1 + "\n" + bad2 + "\n").size());
  ASSERT_FALSE(w.flush(Context::background(), work(), "main", 2));
  EXPECT_EQ(linesOf(readAll(dir.file("queue.bad.jsonl"))).size(), 2u);

  // A dead letter that cannot be written: the batch before it goes, the line stays unread.
  failFromCall = 0;
  fs::remove(dir.file("queue.bad.jsonl"));
  fs::create_directory(dir.file("queue.bad.jsonl"));
  testing::LogCapture logs;
  ASSERT_FALSE(w.flush(Context::background(), work(), "main", 2));
  EXPECT_TRUE(logs.contains("ERROR: Failed to write dead letter: "));
  EXPECT_EQ(accepted, linesOf(records(1, 2)));
  EXPECT_EQ(parseResumeOffset(readAll(side())), (bad1 + "\n" + bad2 + "\n" + records(1, 2)).size());

  fs::remove(dir.file("queue.bad.jsonl"));
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 2));
  EXPECT_EQ(accepted, linesOf(records(1, 3)));
  EXPECT_EQ(linesOf(readAll(dir.file("queue.bad.jsonl"))).size(), 1u);
  EXPECT_TRUE(done());
}

#ifndef _WIN32  // a handle held open over the rename: Windows refuses the rename itself
// A writer outside the agent can open the queue file just before its rename and write after the
// flush has read the work file to its end. The sent work file is kept until the next rotation,
// which sends the late line from there; once nothing more came, it is removed.
TEST_F(ResumeTest, ALineAppendedLateThroughADescriptorOpenedBeforeTheRenameIsSentNextPass) {
  writeAll(queue(), records(1, 3));
  auto late = platform::AppendFile::open(queue());
  ASSERT_TRUE(late);
  ASSERT_TRUE(queues.rotateAllQueues());
  auto w = worker();
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 100));
  ASSERT_TRUE(late->write(record(4) + "\n"));
  ASSERT_TRUE(late->close());
  ASSERT_TRUE(appendLinesToQueue(queue(), {record(5)}));

  auto rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, std::vector<std::string>{work()});
  EXPECT_EQ(readAll(queue()), record(5) + "\n");  // waits behind the late line
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 100));
  EXPECT_EQ(accepted, linesOf(records(1, 4)));

  rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, std::vector<std::string>{work()});
  EXPECT_EQ(readAll(work()), record(5) + "\n");  // the kept file went, the queue was renamed
  ASSERT_TRUE(w.flush(Context::background(), work(), "main", 100));
  EXPECT_EQ(accepted, linesOf(records(1, 5)));  // each once
  EXPECT_TRUE(done());
  rotated = queues.rotateAllQueues();
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(rotated->empty());
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(side()));
}
#endif

TEST_F(ResumeTest, RotationOrdersLeftoversBeforeNewDataAndNeverReusesAStaleOffset) {
  const std::string a = dir.file("a.jsonl"), b = dir.file("b.jsonl");
  // a: a resumable leftover and new events; b: an old leftover without a side file.
  writeAll(a + ".work", records(1, 4));
  saveResumeOffset(a + ".work", records(1, 2).size()).value();
  writeAll(a, records(5, 5));
  writeAll(b + ".work", records(10, 11));
  writeAll(b, records(12, 12));
  auto rotated = rotateAllQueues({a, b}, a);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, (std::vector<std::string>{a + ".work", b + ".work"}));
  EXPECT_EQ(readAll(a + ".work"), records(1, 4));  // untouched
  // b's old leftover went into the primary queue whole, as always, and b was rotated.
  EXPECT_EQ(readAll(a), records(5, 5) + records(10, 11));
  EXPECT_EQ(readAll(b + ".work"), records(12, 12));
  EXPECT_EQ(readAll(resumeOffsetPath(b + ".work")), "0\n");

  // A side file whose work file is gone (a kill between the two deletes) is not applied to the
  // next work file.
  fs::remove(a + ".work");
  rotated = rotateAllQueues({a}, a);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(readAll(resumeOffsetPath(a + ".work")), "0\n");
  FileQueueStore store({a}, dir.file("docker.jsonl"), clock);
  QueueFlushWorker w(store, [this](const Context&, std::span<const std::string> batch) -> Expected<void> {
    accepted.insert(accepted.end(), batch.begin(), batch.end());
    return {};
  });
  ASSERT_TRUE(w.flush(Context::background(), a + ".work", "main", 100));
  EXPECT_EQ(accepted, linesOf(records(5, 5) + records(10, 11)));

  // The docker queue's rename through the store does the same.
  const std::string docker = dir.file("docker.jsonl");
  writeAll(docker, records(20, 20));
  saveResumeOffset(docker + ".work", 999).value();
  ASSERT_TRUE(store.renameQueueFile(docker, docker + ".work"));
  EXPECT_EQ(readAll(resumeOffsetPath(docker + ".work")), "0\n");
  EXPECT_TRUE(store.resumesInPlace(docker + ".work"));
}

// The outage end to end within the pipeline: real uploads over HTTP to a local server that
// answers 503, the real breaker on the fake clock, then a healthy server.
class OutageTest : public ::testing::Test {
 protected:
  OutageTest()
      : server([this](const testing::ReceivedRequest& req) {
          std::lock_guard lock(mu);
          if (down) return testing::ServerAction{testing::sizedResponse(503, "down")};
          for (const auto& rec : nlohmann::json::parse(req.body)) delivered.push_back(rec.at("n").get<int>());
          return testing::ServerAction{testing::sizedResponse(200, "{}")};
        }),
        breaker(uploadBreakerSettings(), clock),
        queues({dir.file("queue.jsonl")}, dir.file("docker.jsonl"), clock) {
    platform::HttpClientConfig c;
    c.baseUrl = server.url("");
    http = platform::newHTTPClient(c);
    deps.http = http.get();
    deps.apiUrl = server.url("/api/v1");
    deps.clock = &clock;
    deps.breaker = &breaker;
    deps.apiKey = &apiKey;
    deps.agentId = &agentId;
    deps.hostFacts = [] { return std::optional<UploadHostFacts>(); };
    deps.deadLetter = [this](std::string_view l) { return queues.writeDeadLetter(l); };
    deps.addSent = [](std::int64_t) {};
    deps.addFailed = [](std::int64_t) {};
    deps.uploadErrors = &errors;
    uploader = std::make_unique<Uploader>(deps);
    worker = std::make_unique<QueueFlushWorker>(
        queues, [this](const Context& ctx, std::span<const std::string> batch) { return uploader->uploadLogs(ctx, batch, true); });
  }

  // One pass of the queue driver, on a thread, with the fake clock moved through every retry
  // sleep the upload asks for.
  Expected<void> pass() {
    auto rotated = queues.rotateAllQueues();
    if (!rotated) return fail(rotated.error());
    for (const auto& w : *rotated) {
      std::optional<Expected<void>> result;
      std::atomic<bool> done{false};
      std::size_t seen = clock.sleepHistory().size();
      std::thread t([&] {
        result = worker->flush(Context::background(), w, "main", 50);
        done = true;
      });
      while (!done) {
        if (clock.waitForSleepCalls(seen + 1, 10ms)) {
          ++seen;
          clock.advance(clock.sleepHistory().back());
        }
      }
      t.join();
      if (!*result) return *result;
    }
    return {};
  }

  std::string work() const { return dir.file("queue.jsonl.work"); }

  std::mutex mu;
  bool down = true;
  std::vector<int> delivered;
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::HttpTestServer server;
  std::shared_ptr<platform::HttpClient> http;
  CircuitBreaker breaker;
  SharedValue<std::string> apiKey{std::string("zk-key")};
  SharedValue<std::string> agentId{std::string("agent-1")};
  std::atomic<std::int64_t> errors{0};
  FileQueueStore queues;
  UploadDeps deps;
  std::unique_ptr<Uploader> uploader;
  std::unique_ptr<QueueFlushWorker> worker;
};

TEST_F(OutageTest, PassesDuringAnOutageWriteNothingInProportionToTheBacklogAndNothingIsLost) {
  constexpr int kBacklog = 2000;
  writeAll(dir.file("queue.jsonl"), records(1, kBacklog));
  ASSERT_FALSE(pass());  // 503 three times; the work file is made
  const std::string backlog = readAll(work());
  const std::uintmax_t bytesAtStart = folderBytes(dir.path());

  // Passes while the breaker trips and while it is open: a producer adds one event per pass.
  int next = kBacklog + 1;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(appendLinesToQueue(dir.file("queue.jsonl"), {record(next++)}));
    ASSERT_FALSE(pass());
    clock.advance(10s);
  }
  EXPECT_EQ(breaker.state(), BreakerState::Open);
  EXPECT_EQ(readAll(work()), backlog);
  // What grew on disk is the producer's new events, plus a side file of a few bytes at most.
  EXPECT_LE(folderBytes(dir.path()), bytesAtStart + 8 * (record(next).size() + 1) + 16);
  EXPECT_EQ(readAll(dir.file("queue.jsonl")), records(kBacklog + 1, next - 1));

  {
    std::lock_guard lock(mu);
    down = false;
  }
  clock.advance(30s);  // the breaker turns half-open
  for (int i = 0; i < 3 && fs::exists(work()); ++i) ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());  // the events added during the outage
  std::lock_guard lock(mu);
  std::vector<int> want;
  for (int i = 1; i < next; ++i) want.push_back(i);
  EXPECT_EQ(delivered, want);  // each exactly once, in order
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(resumeOffsetPath(work())));
}

}  // namespace
}  // namespace zarvo::pipeline
