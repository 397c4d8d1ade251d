// The metrics loop: queue figures from real files, the message, the four alerts over a run of
// passes, and the loop's rhythm on the fake clock.
#include "telemetry/metrics_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_channel.h"
#include "fakes/test_support.h"

namespace zarvo::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlChannel;
using testing::TempDir;

// getQueueStats and read take the time as an argument, so every age below is measured against this
// fixed instant.
const WallTime kNow = WallTime(1'700'000'000s);  // 2023-11-14T22:13:20Z

// Each line is the 15-byte {"message":"m"} plus its line feed and has no timestamp, so n lines
// weigh 16·n bytes with age 0; the alert texts below rest on this.
std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R"({"message":"m"})" "\n";
  return out;
}

TEST(GetQueueStats, FiguresOfTheFileAtThePath) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::int64_t lines, ageSec;
  };
  // As the last three cases show, lines are counted through a 65536-byte buffer. A 65535-byte line
  // plus its feed fits. One byte more makes the whole count zero. A 70000-byte second line stops
  // the count after the first line. bytes is always the full file size. Age comes only from the
  // first non-blank line: a non-JSON line or a non-string or unparsable timestamp gives 0. A
  // future timestamp gives a negative age, and a quarter second old reads 0.
  const std::string longLine(70000, 'x');
  const Case cases[] = {
      {"missing file", std::nullopt, 0, 0},
      {"empty", "", 0, 0},
      {"white space only", " \n\t\r\n\n", 0, 0},
      {"first line two hours old", "{\"@timestamp\":\"2023-11-14T20:13:20Z\"}\n{}\n", 2, 7200},
      {"fraction and CRLF", "\r\n{\"@timestamp\":\"2023-11-14T22:13:19.75Z\"}\r\n{}\r\n", 2, 0},
      {"timestamp in the future", "{\"@timestamp\":\"2023-11-14T22:14:20Z\"}\n", 1, -60},
      {"first line not JSON", "not json\n{\"@timestamp\":\"2023-11-14T20:13:20Z\"}\n", 2, 0},
      {"timestamp not text", "{\"@timestamp\":5}\n", 1, 0},
      {"timestamp unparsable", "{\"@timestamp\":\"yesterday\"}\n", 1, 0},
      {"last line without line feed", "{}\n{}", 2, 0},
      {"second line too long for the buffer", "{}\n" + longLine + "\n{}\n{}\n", 1, 0},
      {"line that just fits with its line feed", std::string(65535, 'y') + "\n{}\n", 2, 0},
      {"line one byte longer", std::string(65536, 'y') + "\n{}\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file named after it, so the missing-file case really has none.
    const std::string path = dir.file(std::string(c.name) + ".jsonl");
    if (c.content) testing::writeAll(path, *c.content);
    const QueueStats st = getQueueStats(path, kNow);
    EXPECT_EQ(st.lines, c.lines);
    EXPECT_EQ(st.bytes, c.content ? static_cast<std::int64_t>(c.content->size()) : 0);
    EXPECT_EQ(st.ageSec, c.ageSec);
  }
}

TEST(GetQueueStats, TheUnreadRestOfTheWorkFileWaitsToo) {
  TempDir dir;
  const std::string queue = dir.file("queue.jsonl");
  // The .work file holds lines moved out of the queue, and .work.offset holds how many of its
  // bytes are already accepted; only what lies past that offset still waits.
  const std::string sent = "{\"@timestamp\":\"2023-11-14T18:13:20Z\"}\n";     // accepted already
  const std::string waiting = "{\"@timestamp\":\"2023-11-14T20:13:20Z\"}\n{}\n";  // after the offset
  testing::writeAll(queue + ".work", sent + waiting);
  testing::writeAll(queue + ".work.offset", std::to_string(sent.size()) + "\n");
  testing::writeAll(queue, "{}\n");
  QueueStats st = getQueueStats(queue, kNow);
  // Traced: the two waiting work lines plus the queue's one give 3 lines, and bytes are waiting's
  // length plus the queue's 3; the sent line is not counted.
  EXPECT_EQ(st.lines, 3);
  EXPECT_EQ(st.bytes, static_cast<std::int64_t>(waiting.size() + 3));
  EXPECT_EQ(st.ageSec, 7200);  // the work file's first unsent line is the oldest
  // An offset that does not fit the file counts all of it.
  testing::writeAll(queue + ".work.offset", "999\n");
  st = getQueueStats(queue, kNow);
  // The 4 lines are the sent line, the two waiting ones and the queue's one, and the age now comes
  // from the sent line, two hours older.
  EXPECT_EQ(st.lines, 4);
  EXPECT_EQ(st.ageSec, 4 * 3600);
}

// The remembering reader gives what a fresh reading gives, at every step of a queue's life:
// appends, a last line still open, rotation into the work file, its offset moving (into the part
// past the remembered line starts too), an offset inside a line, a file replaced or cut short, a
// line too long for the count.
TEST(QueueStatsReader, GivesWhatAFreshReadingGivesAsTheFilesChange) {
  TempDir dir;
  const std::string queue = dir.file("queue.jsonl");
  const std::string work = queue + ".work";
  int next = 0;
  // Event timestamps cycle through hours 00 to 19 of kNow's day, so the age changes with whichever
  // line comes first; pad lengthens the line.
  auto event = [&](std::size_t pad = 0) {
    const int h = next++ % 20;
    return R"({"@timestamp":"2023-11-14T)" + std::string(h < 10 ? "0" : "") + std::to_string(h) +
           R"(:00:00Z","p":")" + std::string(pad, 'x') + "\"}\n";
  };
  auto append = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  };
  auto offset = [&](std::uint64_t at) { testing::writeAll(work + ".offset", std::to_string(at) + "\n"); };
  QueueStatsReader reader;
  // The reader keeps state between calls, so same compares it with a fresh getQueueStats after
  // each change, and a mismatch names the step that broke it.
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    const QueueStats want = getQueueStats(queue, kNow);
    const QueueStats got = reader.read(queue, kNow);
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.ageSec, want.ageSec);
  };

  same("no files");
  append(queue, event() + event() + event());
  same("three lines");
  append(queue, "\n  \t\n" + event() + "{\"partial\":");
  same("blank lines and a last line without its line feed");
  append(queue, "1}\r\n" + event());
  same("the last line ended, with CRLF");
  std::filesystem::rename(queue, work);
  append(queue, event());
  same("rotated: the work file from its start, a new queue");
  const std::string workText = testing::readAll(work);
  // One past the first line feed skips exactly the first work line; the +3 offset below lands
  // inside the second line.
  offset(workText.find('\n') + 1);
  same("offset after the first line");
  offset(workText.find('\n') + 3);
  same("offset inside a line");
  offset(workText.size());
  same("offset at the end");

  // Past the remembered line starts: a work file of some 17 MiB.
  std::string big;
  while (big.size() < 17 * 1024 * 1024) big += event(1000);
  testing::writeAll(work, big);
  offset(0);
  same("a large work file");
  // The offset sits just after a line feed beyond 12 MiB, so it starts a whole line far into the
  // file.
  const std::size_t late = big.find('\n', 12 * 1024 * 1024) + 1;
  offset(late);
  same("its offset past the second remembered line start");
  offset(big.find('\n', late + 5000) + 1);
  same("the offset moved on");
  append(work, event() + event());
  same("the work file appended to late");

  testing::writeAll(queue, "{\"other\":true}\n" + event());
  same("the queue replaced by another file");
  append(queue, event());
  // Cutting the queue to its first 20 bytes leaves part of one line with no feed, shorter than
  // what the reader last saw.
  testing::writeAll(queue, testing::readAll(queue).substr(0, 20));
  same("the queue cut short");
  testing::writeAll(queue, event() + event());
  // The 70000-byte line is too long for the count, so the reader must stop counting where the
  // fresh reading does, both now and after the next append.
  append(queue, "{\"p\":\"" + std::string(70000, 'y') + "\"}\n" + event());
  same("a line too long for the count");
  append(queue, event());
  same("appended to after it");
  testing::writeAll(queue, "");
  std::filesystem::remove(work);
  // An empty queue and no work file: the reader must not report anything it remembered from
  // before.
  same("both gone or empty");
  append(queue, event());
  same("a queue again");
}

// A queue file replaced (renamed over) by another that begins with the same bytes and is no
// shorter is another file: it is counted afresh, not from where the first one's count ended.
TEST(QueueStatsReader, AFileReplacedByOneWithTheSameStartIsCountedAfresh) {
  TempDir dir;
  const std::string queue = dir.file("queue.jsonl");
  const std::string head = R"({"@timestamp":"2023-11-14T20:13:20Z","message":")" + std::string(300, 'h') + "\"}\n";
  std::string first = head;
  // The 3093 short lines after head make 3094 lines. The second file's 1499 lines of 28 bytes make
  // it longer though it shares head, so resuming from the first count's end would not give 1500.
  for (int i = 0; i < 3093; ++i) first += "{}\n";
  std::string second = head;
  for (int i = 0; i < 1499; ++i) second += R"({"message":"a longer line"})" "\n";
  ASSERT_GE(second.size(), first.size());
  testing::writeAll(queue, first);
  QueueStatsReader reader;
  EXPECT_EQ(reader.read(queue, kNow).lines, 3094);
  testing::writeAll(dir.file("next.jsonl"), second);
  // Renaming over the path replaces the file rather than rewriting it in place.
  std::filesystem::rename(dir.file("next.jsonl"), queue);
  const QueueStats st = reader.read(queue, kNow);
  EXPECT_EQ(st.lines, 1500);
  EXPECT_EQ(st.bytes, static_cast<std::int64_t>(second.size()));
}

class MetricsLoopTest : public ::testing::Test {
 protected:
  // Fixed inputs: memory 23 and CPU 2.5 as the process figures, an upload error count of 4, and a
  // report sink that records each alert as "type: text" so tests can split off the type.
  MetricsLoopDeps deps() {
    MetricsLoopDeps d;
    d.channel = &channel;
    d.clock = &clock;
    d.primaryQueue = queue;
    d.systemMetrics = [] { return SystemMetrics{23, 2.5}; };
    d.uploadErrors = &uploadErrors;
    d.report = [this](const std::string& type, const std::string& text) { reports.push_back(type + ": " + text); };
    return d;
  }

  TempDir dir;
  const std::string queue = dir.file("queue.jsonl");
  FakeClock clock;
  FakeControlChannel channel;
  std::atomic<std::int64_t> uploadErrors{4};
  std::vector<std::string> reports;
};

TEST_F(MetricsLoopTest, MessageCarriesTheQueueAndProcessFigures) {
  testing::writeAll(queue, "{\"@timestamp\":\"2023-11-14T21:13:20Z\"}\n{}\n");
  channel.setConnected(true);
  MetricsLoop loop(deps());
  ASSERT_TRUE(loop.sendMetrics("agent-7"));
  const auto sent = channel.sent();
  ASSERT_EQ(sent.size(), 1u);
  // queue_bytes 41 is the 38-byte timestamp line plus 3 for {}. oldest_event_age is 3600 because
  // that line is an hour before kNow, and timestamp is kNow in UTC.
  EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"type":"metrics","agent_id":"agent-7",
      "timestamp":"2023-11-14T22:13:20Z","queue_size":2,"queue_bytes":41,"oldest_event_age":3600,
      "upload_errors":4,"cpu_percent":2.5,"memory_mb":23})"));
}

TEST_F(MetricsLoopTest, QueueAlertsOverARunOfPasses) {
  struct Case {
    const char* name;
    std::vector<int> linesPerPass;
    std::vector<std::vector<std::string>> reportsPerPass;  // the alert types of each pass
  };
  // Traced from the cases: stuck fires once the queue has gone three passes without shrinking, and
  // the count then starts over. Any drop, even by one line, resets it. At 12000 lines overflow
  // fires on every pass and follows stuck within a pass.
  const Case cases[] = {
      {"1500 lines that never move: stuck on every third pass",
       {1500, 1500, 1500, 1500, 1500, 1500},
       {{}, {}, {"queue_stuck"}, {}, {}, {"queue_stuck"}}},
      {"growing past 1000 but drained a little between passes",
       {1200, 1100, 1050, 1040, 1030, 1020},
       {{}, {}, {}, {}, {}, {}}},
      {"a drop resets the count",
       {1500, 1600, 1599, 1600, 1700, 1800},
       {{}, {}, {}, {}, {}, {"queue_stuck"}}},
      {"12000 lines: overflow on every pass, stuck on the third",
       {12000, 12000, 12000},
       {{"queue_overflow"}, {"queue_overflow"}, {"queue_stuck", "queue_overflow"}}},
  };
  channel.setConnected(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loop per case, so the previous case's stuck count does not carry over.
    MetricsLoop loop(deps());
    for (std::size_t i = 0; i < c.linesPerPass.size(); ++i) {
      SCOPED_TRACE(i + 1);
      testing::writeAll(queue, lines(c.linesPerPass[i]));
      reports.clear();
      loop.pass("a");
      std::vector<std::string> types;
      for (const auto& r : reports) types.push_back(r.substr(0, r.find(':')));
      EXPECT_EQ(types, c.reportsPerPass[i]);
    }
  }
  // The message texts.
  testing::writeAll(queue, lines(1500));
  MetricsLoop loop(deps());
  reports.clear();
  for (int i = 0; i < 3; ++i) loop.pass("a");
  // 1500 lines of 16 bytes give bytes=24000, and with no timestamps the age is 0s.
  EXPECT_EQ(reports, (std::vector<std::string>{"queue_stuck: Queue not processing: size=1500 bytes=24000 age=0s"}));
  // 10001 lines make 38 + 10000·16 = 160038 bytes and overflow, and the two-hour-old first line
  // adds queue_stale. There is no stuck alert, since the count started over on the third pass and
  // the size grew on this fourth.
  testing::writeAll(queue, "{\"@timestamp\":\"2023-11-14T20:13:20Z\"}\n" + lines(10000));
  reports.clear();
  loop.pass("a");
  EXPECT_EQ(reports, (std::vector<std::string>{"queue_overflow: Queue overflow: size=10001 bytes=160038",
                                               "queue_stale: Queue has stale events: oldest=7200s"}));
}

TEST_F(MetricsLoopTest, EveryFifthFailedSendInARowIsReported) {
  testing::LogCapture logs;
  // The channel starts disconnected, so every pass fails to send.
  MetricsLoop loop(deps());
  for (int i = 0; i < 4; ++i) loop.pass("a");
  EXPECT_TRUE(reports.empty());
  channel.setConnected(true);
  loop.pass("a");  // a success restarts the count
  channel.setConnected(false);
  // Ten failures in a row report on the fifth and tenth, each saying 5 times; the earlier four
  // never reached five because the success in between restarted the count.
  for (int i = 0; i < 10; ++i) loop.pass("a");
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "metrics_send_failed: Failed to send metrics 5 times: WebSocket not connected",
                         "metrics_send_failed: Failed to send metrics 5 times: WebSocket not connected"}));
  // Every failed send is logged: 4 before the success and 10 after make 14.
  EXPECT_EQ(logs.count("metrics send error: WebSocket not connected"), 14);
}

TEST_F(MetricsLoopTest, FirstPassAfterTwoSecondsThenEveryInterval) {
  const Context ctx = Context::withCancel(Context::background());
  auto d = deps();
  d.interval = 0s;  // keeps the 10 s default
  MetricsLoop loop(std::move(d));
  std::thread t([&] { loop.metricsLoop(ctx, "a"); });
  // The loop sleeps 2 s before its first pass, so no send has been attempted yet.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_EQ(channel.attempts(), 0);
  clock.advance(2s);
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  EXPECT_EQ(channel.attempts(), 1);
  clock.advance(10s);
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  EXPECT_EQ(channel.attempts(), 2);
  ctx.cancel();
  t.join();
  // The cancel ends the loop during its third sleep, which is why a second 10 s sleep appears in
  // the history.
  EXPECT_EQ(clock.sleepHistory(), (std::vector<Duration>{2s, 10s, 10s}));
}

}  // namespace
}  // namespace zarvo::telemetry
