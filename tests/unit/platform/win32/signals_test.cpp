// The console control handler, called directly as Windows would call it on its own thread.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/console_signals.h"

namespace zarvo::platform {
namespace {

// Spins (bounded) until done() holds; the handler runs on another thread.
template <typename F>
bool spinUntil(F done, long rounds = 50'000'000) {
  for (long i = 0; i < rounds && !done(); ++i) std::this_thread::yield();
  return done();
}

TEST(ConsoleSignals, InterruptAndBreakArePendingAndReturnAtOnce) {
  for (const DWORD type : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
    auto watch = watchShutdownSignals();
    std::atomic<bool> woke{false};
    watch->setUrgentWake([&] { woke = true; });
    EXPECT_EQ(win32::onConsoleControl(type), TRUE);
    EXPECT_TRUE(watch->takePending());
    EXPECT_FALSE(watch->takePending());
    EXPECT_FALSE(woke);  // an interrupt waits for the run loop's wait to end
  }
}

// Windows ends the process once the handler returns: for these it must wait for the shutdown.
TEST(ConsoleSignals, CloseLogoffAndShutdownReturnOnlyAfterTheRunLoopStopped) {
  for (const DWORD type : {static_cast<DWORD>(CTRL_CLOSE_EVENT), static_cast<DWORD>(CTRL_LOGOFF_EVENT),
                           static_cast<DWORD>(CTRL_SHUTDOWN_EVENT)}) {
    SCOPED_TRACE(type);
    auto watch = watchShutdownSignals();
    std::atomic<bool> woke{false};
    std::atomic<bool> returned{false};
    BOOL result = FALSE;
    watch->setUrgentWake([&] { woke = true; });
    std::thread system([&] {
      result = win32::onConsoleControl(type);
      returned = true;
    });
    ASSERT_TRUE(spinUntil([&] { return woke || returned; }));
    EXPECT_TRUE(woke);
    EXPECT_TRUE(watch->takePending());
    // Still held while the run loop is shutting down.
    // (far shorter than the handler's grace, long enough for one that does not wait to return)
    spinUntil([&] { return returned.load(); }, 20'000);
    EXPECT_FALSE(returned);
    watch->markStopped();
    system.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, TRUE);
  }
}

TEST(ConsoleSignals, ServiceTakesLogoffAsNoSignal) {
  auto watch = watchShutdownSignals({.ignoreLogoff = true});
  std::atomic<bool> woke{false};
  watch->setUrgentWake([&] { woke = true; });
  EXPECT_EQ(win32::onConsoleControl(CTRL_LOGOFF_EVENT), TRUE);
  EXPECT_FALSE(watch->takePending());
  EXPECT_FALSE(woke);
}

}  // namespace
}  // namespace zarvo::platform
