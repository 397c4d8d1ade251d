/*
 * Checks safeGo, which runs a named operation on a TaskRunner and turns an exception into a PANIC
 * log line plus one "panic" report, while the other tasks run on.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fakes/test_support.h"

namespace zarvo {
namespace {

TEST(SafeGo, AThrowingTaskIsLoggedAndReportedWhileOthersGoOn) {
  testing::LogCapture logs;
  std::vector<std::pair<std::string, std::string>> reports;
  std::mutex mu;
  std::atomic<int> ran{0};
  {
    TaskRunner runner;
    auto report = [&](const std::string& type, const std::string& text) {
      std::lock_guard lock(mu);
      reports.emplace_back(type, text);
    };
    // The report callback runs on the task's thread, hence the mutex around reports.
    safeGo(runner, "heartbeatLoop", [] { throw std::runtime_error("boom"); }, report);
    safeGo(runner, "metricsLoop", [&] { ++ran; }, report);
    runner.joinAll();
    // A task started after joinAll still runs, because the runner's destructor at the end of the
    // block waits for it. That makes ran 2 and leaves no live task.
    safeGo(runner, "inventoryLoop", [&] { ++ran; }, report);
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(logs.count("PANIC in heartbeatLoop: boom"), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "panic");
  EXPECT_EQ(reports[0].second, "PANIC in heartbeatLoop: boom");
  EXPECT_EQ(liveTaskCount(), 0);
}

}  // namespace
}  // namespace zarvo
