/*
 * Tests the Windows event log collector against FakeEventLogApi: bookmarking on first sight,
 * draining a busy channel within a read bound, detecting cleared logs, falling back when a seek
 * fails, saving bookmarks to a JSON file, and the start and stop loop driven by a FakeClock. Each
 * test builds a collector through make, which fixes a 10 s interval, the winlog dataset and a
 * bookmark file in a temporary directory. Emitted lines reach the runtime callback as batches and
 * are parsed back into record ids. Classic channels, numbered from an oldest record, and API
 * channels such as sysmon_, filled with addEvents, are both covered, each with its own bookmark.
 */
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
  // Batches are appended under mu_ because a started collector delivers them from its task thread
  // while the test reads them.
  CollectorRuntime runtime() {
    return {&clock_, &tasks_, [this](const std::vector<std::string>& lines) {
              std::lock_guard lock(mu_);
              batches_.push_back(lines);
            }};
  }
  // Keeping the bookmark file in the temporary directory lets restart tests load what an earlier
  // collector saved.
  EventLogCollector make(std::vector<std::string> channels = {"Security"}) {
    return EventLogCollector({std::move(channels), 10s, "winlog"}, dir_.file("eventlog_bookmarks.json"), api_, runtime());
  }
  // Returns every emitted winlog.record_id in emission order, or only those of one channel; an
  // empty channel means all.
  std::vector<std::uint32_t> takenIds(const std::string& channel = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> ids;
    for (const auto& b : batches_) {
      for (const auto& l : b) {
        const auto doc = nlohmann::json::parse(l);
        if (channel.empty() || doc["winlog.channel"] == channel) ids.push_back(doc["winlog.record_id"].get<std::uint32_t>());
      }
    }
    return ids;
  }
  // Inclusive on both ends: range(2, 5) gives 2, 3, 4 and 5.
  std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  void clearBatches() {
    std::lock_guard lock(mu_);
    batches_.clear();
  }

  testing::FakeClock clock_;
  TaskRunner tasks_;
  testing::FakeEventLogApi api_;
  testing::TempDir dir_;
  std::mutex mu_;
  const std::string sysmon_ = "Microsoft-Windows-Sysmon/Operational";
  std::vector<std::vector<std::string>> batches_;
};

// On first sight a channel is bookmarked at its newest record and nothing is emitted: Security
// with 5 records gets bookmark 5, and after 2 more yields 6 and 7. The empty System gets no
// bookmark until its first record, numbered 100, appears, and that record too is bookmarked, not
// emitted. A missing channel is logged on every poll without stopping the others, and a poll with
// nothing new issues no read.
TEST_F(EventLogCollectorTest, FirstSightBookmarksNewestThenTakesOnlyNewRecords) {
  api_.with([](auto& ch) { ch["System"].oldest = 100; });  // empty for now
  api_.add("Security", 5);
  auto c = make({"Security", "System", "Missing"});
  testing::LogCapture logs;
  c.pollAll(Context::background());
  EXPECT_EQ(c.bookmarksForTest(), (std::map<std::string, std::uint64_t>{{"Security", 5}}));  // none for the empty log
  EXPECT_TRUE(takenIds().empty());
  EXPECT_TRUE(logs.contains("eventlog: cannot open Missing: The specified channel could not be found."));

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

// After the first poll bookmarks record 1, 2000 new records take several reads within one poll.
// With 20000 more, one poll stops short at its read bound and the next continues from the
// bookmark, so the two polls together give every record once, in order.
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
  clearBatches();
  const std::uint32_t last2 = api_.add("Security", 20000);
  c.pollChannel("Security");
  const auto first = takenIds();
  EXPECT_LT(first.size(), 20000u);
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), range(last + 1, last2));
}

// The 500 records leave the bookmark at 500; after the clear the 3 new records all lie below it,
// so the collector must read from record 1 again and move the bookmark down to 3.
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

// The reads log shows a seek to 11, the bookmark plus one, followed by a plain read with number 0;
// the records up to 10 met again by that read are filtered out, leaving 11 to 13.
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

// The 80 KB record does not fit the collector's buffer, so the read is retried with the size the
// API asks for and record 2 is still emitted.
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

// The saved file holds a channels map and an updated_at string, and no .tmp file remains after the
// save. A collector that loads it resumes after record 5. A negative bookmark, channels that are
// not an object, truncated JSON and an empty file each leave the bookmarks empty.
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

// Empty channels, a negative interval and an empty dataset fall back to the defaults named in the
// start log line. The first poll runs before the first sleep and opens all three channels, and
// each 10 s tick polls again. The file is written only on the 30 s save tick and at stop, so it is
// deleted before stop is called to show that stop writes it.
TEST_F(EventLogCollectorTest, StartPollsAtOnceThenOnTheTickersAndStopSaves) {
  api_.add("Security", 3);
  testing::LogCapture logs;
  // The deleter does nothing, since api_ belongs to the fixture.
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
  // Adding 20 s brings the total to 30 s, the save interval.
  clock_.advance(20s);
  ASSERT_TRUE(clock_.waitForSleepCalls(3));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("b.json")));  // the 30 s save
  std::filesystem::remove(dir_.file("b.json"));
  (*stop)();
  EXPECT_EQ(nlohmann::json::parse(testing::readAll(dir_.file("b.json")))["channels"]["Security"], 5);
}

// sysmon_ is polled beside Security with its own bookmark and is bookmarked on first sight like a
// classic log; its lines carry event data fields and the computer name.
TEST_F(EventLogCollectorTest, ApiChannelIsReadBesideClassicLogsWithItsOwnBookmark) {
  api_.add("Security", 3);
  api_.addEvents(sysmon_, 4);
  {
    auto c = make({"Security", sysmon_});
    c.pollAll(Context::background());
    EXPECT_EQ(c.bookmarksForTest(), (std::map<std::string, std::uint64_t>{{"Security", 3}, {sysmon_, 4}}));
    EXPECT_TRUE(takenIds().empty());

    api_.add("Security", 2);
    api_.addEvents(sysmon_, 3);
    c.pollAll(Context::background());
    EXPECT_EQ(takenIds("Security"), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(takenIds(sysmon_), (std::vector<std::uint32_t>{5, 6, 7}));
    c.saveBookmarks();
  }
  {
    std::lock_guard lock(mu_);
    const auto doc = nlohmann::json::parse(batches_.back().back());
    EXPECT_EQ(doc["winlog.channel"], sysmon_);
    EXPECT_EQ(doc["winlog.event_data.Image"], "C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(doc["winlog.computer_name"], "HOST01");
  }
  const auto file = nlohmann::json::parse(testing::readAll(dir_.file("eventlog_bookmarks.json")));
  EXPECT_EQ(file["channels"], nlohmann::json({{"Security", 5}, {sysmon_, 7}}));

  // After a restart the channel goes on from its bookmark: a seek past record 7, then reads.
  clearBatches();
  api_.addEvents(sysmon_, 2);
  auto restarted = make({sysmon_});
  restarted.loadBookmarks();
  const auto before = api_.reads().size();
  restarted.pollAll(Context::background());
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{8, 9}));
  const auto reads = api_.reads();
  ASSERT_GT(reads.size(), before);
  // After the restart the first read is a seek with the loaded bookmark, 7.
  EXPECT_EQ(reads[before], std::make_tuple(sysmon_, true, std::uint64_t{7}));

  // A seek that fails (the event gone, or the service refusing it) falls back to reading from
  // the oldest event, keeping only what lies past the bookmark.
  clearBatches();
  api_.addEvents(sysmon_, 1);
  api_.withApi([&](auto& ch) { ch[sysmon_].seekFails = true; });
  restarted.pollAll(Context::background());
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{10}));
}

// Four clear scenarios run against a classic channel and an API channel through the same Log
// helpers. A clear is seen either when the oldest record moves back, or, when the log starts at
// record 1 both times, when its creation stamp changes, including across a restart. An ordinary
// wrap moves the oldest record forward with the stamp unchanged and must not count as a clear.
TEST_F(EventLogCollectorTest, ClearedAndRefilledLogIsReadFromItsStart) {
  // Either kind of channel: its records from a number on, a clear, and its creation stamp.
  struct Log {
    std::string name;
    std::function<void(std::uint64_t oldest, int n)> fill;  // from nothing, numbered from oldest
    std::function<void(int n)> add;
    std::function<void(int n)> dropOldest;  // an ordinary wrap: the oldest records overwritten
    std::function<void(std::optional<std::uint64_t>)> stamp;
  };
  const Log logs[] = {
      {"System",
       [&](std::uint64_t oldest, int n) {
         api_.with([&](auto& ch) {
           ch["System"].records.clear();
           // Classic records use 32-bit numbers, hence the narrowing.
           ch["System"].oldest = static_cast<std::uint32_t>(oldest);
         });
         api_.add("System", n);
       },
       [&](int n) { api_.add("System", n); },
       [&](int n) {
         // Advancing oldest by n as n records are erased keeps the remaining records' numbers
         // unchanged.
         api_.with([&](auto& ch) {
           auto& c = ch["System"];
           c.records.erase(c.records.begin(), c.records.begin() + n);
           c.oldest += static_cast<std::uint32_t>(n);
         });
       },
       [&](std::optional<std::uint64_t> v) { api_.with([&](auto& ch) { ch["System"].created = v; }); }},
      {sysmon_,
       [&](std::uint64_t oldest, int n) {
         api_.withApi([&](auto& ch) {
           ch[sysmon_].events.clear();
           ch[sysmon_].oldest = oldest;
         });
         api_.addEvents(sysmon_, n);
       },
       [&](int n) { api_.addEvents(sysmon_, n); },
       [&](int n) {
         api_.withApi([&](auto& ch) {
           auto& c = ch[sysmon_];
           c.events.erase(c.events.begin(), c.events.begin() + n);
           c.oldest += static_cast<std::uint64_t>(n);
         });
       },
       [&](std::optional<std::uint64_t> v) { api_.withApi([&](auto& ch) { ch[sysmon_].created = v; }); }},
  };
  for (const Log& log : logs) {
    SCOPED_TRACE(log.name);
    {
      SCOPED_TRACE("a wrapped log cleared: its oldest record moves back");
      clearBatches();
      log.stamp(std::nullopt);
      log.fill(100, 500);  // 100..599
      auto c = make({log.name});
      c.pollChannel(log.name);
      log.fill(1, 700);  // cleared, then refilled past the bookmark
      testing::LogCapture lines;
      c.pollChannel(log.name);
      EXPECT_EQ(takenIds(), range(1, 700));
      EXPECT_TRUE(lines.contains("eventlog: " + log.name + " was cleared; reading it again from record 1"));
    }
    {
      SCOPED_TRACE("a log cleared from record 1: its creation stamp moves");
      clearBatches();
      log.stamp(11);
      log.fill(1, 500);
      auto c = make({log.name});
      c.pollChannel(log.name);
      log.stamp(12);
      log.fill(1, 700);
      c.pollChannel(log.name);
      EXPECT_EQ(takenIds(), range(1, 700));
    }
    {
      SCOPED_TRACE("cleared while the agent was down");
      clearBatches();
      log.stamp(21);
      log.fill(1, 500);
      {
        auto c = make({log.name});
        c.pollChannel(log.name);
        c.saveBookmarks();
      }
      log.stamp(22);
      log.fill(1, 700);
      auto restarted = make({log.name});
      restarted.loadBookmarks();
      // The loaded identity keeps the saved oldest record and stamp, 1 and 21, so the stamp 22 on
      // the next poll marks the clear.
      EXPECT_EQ(restarted.identitiesForTest().at(log.name), (LogIdentity{1, 21}));
      restarted.pollChannel(log.name);
      EXPECT_EQ(takenIds(), range(1, 700));
    }
    {
      SCOPED_TRACE("an ordinary wrap is no clear");
      clearBatches();
      log.stamp(31);
      log.fill(1, 500);
      auto c = make({log.name});
      c.pollChannel(log.name);
      // Records 1 to 100 are overwritten, leaving 101 to 500 under the same stamp, so only 501 to
      // 550 are new.
      log.dropOldest(100);
      log.add(50);
      c.pollChannel(log.name);
      EXPECT_EQ(takenIds(), range(501, 550));
    }
  }
}

// Security holds 20000 records with the bookmark at 20000. After kSeekFailureLimit polls whose
// seeks fail, nothing is emitted and a single warning is logged; the next poll scans from the
// oldest record and emits 20001 to 20005.
TEST_F(EventLogCollectorTest, SeekFailuresThatStallTheLogTurnIntoAScanFromTheOldestRecord) {
  // More records before the bookmark than one poll's reads can skip: the sequential fallback
  // alone never reaches the bookmark.
  api_.add("Security", 20000);
  auto c = make();
  c.pollChannel("Security");
  api_.add("Security", 5);
  api_.with([](auto& ch) { ch["Security"].seekFails = true; });
  testing::LogCapture logs;
  for (int i = 0; i < kSeekFailureLimit; ++i) c.pollChannel("Security");
  EXPECT_TRUE(takenIds().empty());
  EXPECT_TRUE(logs.contains("eventlog: Security: reading from record 20001 keeps failing; reading on from the oldest record"));
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), range(20001, 20005));
  // The scan goes on with the records written since, without reading anything twice.
  api_.add("Security", 3);
  c.pollChannel("Security");
  c.pollChannel("Security");
  EXPECT_EQ(takenIds(), range(20001, 20008));
  EXPECT_EQ(logs.count("keeps failing"), 1);
  // The bookmark has followed the scan to the newest record, 20008.
  EXPECT_EQ(c.bookmarksForTest().at("Security"), 20008u);
}

// Cancelling the parent ends the loop, which saves the bookmarks as it exits; joinAll waits for
// that before the file is read.
TEST_F(EventLogCollectorTest, LoopSavesTheBookmarksWhenItsContextEnds) {
  api_.add("Security", 3);
  std::shared_ptr<testing::FakeEventLogApi> api(&api_, [](auto*) {});
  const Context parent = Context::withCancel(Context::background());
  auto stop = StartEventLogCollector(parent, {{"Security"}, 10s, "winlog"}, api, runtime(), dir_.file("b.json"));
  ASSERT_TRUE(stop);
  ASSERT_TRUE(clock_.waitForSleepCalls(1));
  api_.add("Security", 2);
  clock_.advance(10s);
  ASSERT_TRUE(clock_.waitForSleepCalls(2));
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{4, 5}));
  // The agent's shutdown ends the collector through its context, not its stop function.
  parent.cancel();
  tasks_.joinAll();
  EXPECT_EQ(nlohmann::json::parse(testing::readAll(dir_.file("b.json")))["channels"]["Security"], 5);
}

// Each round queues an unreadable event before a good one; only the good ones, 3 and 5, are
// emitted, and the skip is logged once over both rounds, with a count of 1.
TEST_F(EventLogCollectorTest, UnreadableEventIsSkippedAndLoggedOnce) {
  api_.addEvents(sysmon_, 1);
  auto c = make({sysmon_});
  c.pollChannel(sysmon_);
  testing::LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    api_.withApi([&](auto& ch) { ch[sysmon_].events.push_back("<Event><System>"); });
    api_.addEvents(sysmon_, 1);
    c.pollChannel(sysmon_);
  }
  EXPECT_EQ(takenIds(), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(logs.count("eventlog: " + sysmon_ + ": 1 events could not be read and were skipped"), 1);
}

}  // namespace
}  // namespace zarvo::collectors
