#include "collectors/eventlog/eventlog_collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_clock.h"
#include "fakes/fake_windows.h"
#include "fakes/test_support.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;

class EventLogCollectorTest : public ::testing::Test {
 protected:
  CollectorRuntime runtime() {
    return {&clock_, &tasks_, [this](const std::vector<std::string>& lines) {
              std::lock_guard lock(mu_);
              batches_.push_back(lines);
            }};
  }
  EventLogCollector make(std::vector<std::string> channels = {"Security"}) {
    return EventLogCollector({std::move(channels), 10s, "winlog"}, dir_.file("eventlog_bookmarks.json"), api_, runtime());
  }
  std::vector<std::uint32_t> takenIds() {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> ids;
    for (const auto& b : batches_) {
      for (const auto& l : b) ids.push_back(nlohmann::json::parse(l)["winlog.record_id"].get<std::uint32_t>());
    }
    return ids;
  }
  std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
  }

  testing::FakeClock clock_;
  TaskRunner tasks_;
  testing::FakeEventLogApi api_;
  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
};

TEST_F(EventLogCollectorTest, FirstSightBookmarksNewestThenTakesOnlyNewRecords) {
  api_.with([](auto& ch) { ch["System"].oldest = 100; });  // empty for now
  api_.add("Security", 5);
  auto c = make({"Security", "System", "Missing"});
  testing::LogCapture logs;
  c.pollAll(Context::background());
  EXPECT_EQ(c.bookmarksForTest(), (std::map<std::string, std::uint64_t>{{"Security", 5}}));  // none for the empty log
  EXPECT_TRUE(takenIds().empty());
  EXPECT_TRUE(logs.contains("eventlog: cannot open Missing: OpenEventLogW: File not found."));

  api_.add("Security", 2);
  api_.add("System", 1);
  c.pollAll(Context::background());
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{6, 7}));
  EXPECT_EQ(c.bookmarksForTest(), (std::map<std::string, std::uint64_t>{{"Security", 7}, {"System", 100}}));
  EXPECT_EQ(logs.count("eventlog: cannot open Missing"), 2);  // repeated on every poll
  // Nothing new: no read at all.
  const auto reads = api_.reads().size();
  c.pollAll(Context::background());
  EXPECT_EQ(api_.reads().size(), reads);
}

TEST_F(EventLogCollectorTest, BusyChannelDrainsWithinOnePollUpToTheReadBound) {
  api_.add("Security", 1);
  auto c = make();
  c.pollChannel("Security");
  // Each record is about 170 bytes, so one 64 KiB read holds a few hundred of them.
  const std::uint32_t last = api_.add("Security", 2000);
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), range(2, last));
  EXPECT_GT(api_.reads().size(), 2u);

  // More than the read bound: the rest comes with the next poll, nothing is lost.
  batches_.clear();
  const std::uint32_t last2 = api_.add("Security", 20000);
  c.pollChannel("Security");
  const auto first = takenIds();
  EXPECT_LT(first.size(), 20000u);
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), range(last + 1, last2));
}

TEST_F(EventLogCollectorTest, ClearedLogIsReadAgainFromItsOldestRecord) {
  api_.add("Security", 500);
  auto c = make();
  c.pollChannel("Security");
  api_.with([](auto& ch) { ch["Security"].records.clear(); });  // cleared: numbering restarts at 1
  api_.add("Security", 3);
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(c.bookmarksForTest().at("Security"), 3u);
}

TEST_F(EventLogCollectorTest, FailedSeekFallsBackToSequentialAndTakesOnlyPastTheBookmark) {
  api_.add("Security", 10);
  auto c = make();
  c.pollChannel("Security");
  api_.add("Security", 3);
  api_.with([](auto& ch) { ch["Security"].seekFails = true; });
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{11, 12, 13}));
  const auto reads = api_.reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], std::make_tuple(std::string("Security"), true, 11u));
  EXPECT_EQ(reads[1], std::make_tuple(std::string("Security"), false, 0u));
}

TEST_F(EventLogCollectorTest, RecordLargerThanTheBufferIsReadWithTheSizeAskedFor) {
  api_.add("Application", 1);
  auto c = make({"Application"});
  c.pollChannel("Application");
  testing::EventLogRecordSpec big;
  big.strings = {std::u16string(40000, u'x')};  // 80 KB
  api_.add("Application", 1, big);
  c.pollChannel("Application");
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{2}));
}

TEST_F(EventLogCollectorTest, BookmarksSurviveARestartAndABadFileStartsFresh) {
  api_.add("Security", 5);
  {
    auto c = make();
    c.pollChannel("Security");
    c.saveBookmarks();
  }
  const auto doc = nlohmann::json::parse(testing::readAll(dir_.file("eventlog_bookmarks.json")));
  EXPECT_EQ(doc["channels"], nlohmann::json({{"Security", 5}}));
  EXPECT_TRUE(doc["updated_at"].is_string());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("eventlog_bookmarks.json.tmp")));

  api_.add("Security", 2);
  auto restarted = make();
  restarted.loadBookmarks();
  restarted.pollChannel("Security");
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{6, 7}));

  for (const char* bad : {"{\"channels\":{\"Security\":-1}}", "{\"channels\":[1]}", "{\"chan", ""}) {
    SCOPED_TRACE(bad);
    testing::writeAll(dir_.file("eventlog_bookmarks.json"), bad);
    auto fresh = make();
    fresh.loadBookmarks();
    EXPECT_TRUE(fresh.bookmarksForTest().empty());
  }
}

TEST_F(EventLogCollectorTest, StartPollsAtOnceThenOnTheTickersAndStopSaves) {
  api_.add("Security", 3);
  testing::LogCapture logs;
  std::shared_ptr<testing::FakeEventLogApi> api(&api_, [](auto*) {});
  // Defaults: the three channels, 10 s, "winlog".
  auto stop = StartEventLogCollector(Context::background(), {{}, -5s, ""}, api, runtime(), dir_.file("b.json"));
  ASSERT_TRUE(stop);
  EXPECT_TRUE(logs.contains("eventlog collector starting channels=Security,System,Application dataset=winlog interval=10s"));
  ASSERT_TRUE(clock_.waitForSleepCalls(1));
  EXPECT_EQ(api_.opens(), 3);  // the first poll, at once
  api_.add("Security", 2);
  clock_.advance(10s);
  ASSERT_TRUE(clock_.waitForSleepCalls(2));
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("b.json")));  // never saved per poll
  clock_.advance(20s);
  ASSERT_TRUE(clock_.waitForSleepCalls(3));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("b.json")));  // the 30 s save
  std::filesystem::remove(dir_.file("b.json"));
  (*stop)();
  EXPECT_EQ(nlohmann::json::parse(testing::readAll(dir_.file("b.json")))["channels"]["Security"], 5);
}

}  // namespace
}  // namespace zarvo::collectors
