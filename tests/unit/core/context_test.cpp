/*
 * Tests of Context cancellation trees, deadlines and onCancel registrations, and of the fake and
 * real Clock's sleeps and timers. Cancelling a context cancels its descendants at once, runs their
 * registered callbacks before returning and leaves ancestors alone. Deadlines follow whichever
 * clock the context was built with. The fake clock lets a test advance time and first wait until a
 * sleeper or timer is in place.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_clock.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The grandchild's callback has already run when cancel() returns on the child, and the root stays
// live.
TEST(Context, CancelReachesChildrenBeforeReturningAndNotParents) {
  const Context root = Context::withCancel(Context::background());
  const Context child = Context::withCancel(root);
  const Context grandchild = Context::withCancel(child);
  int fired = 0;
  auto reg = grandchild.onCancel([&] { ++fired; });

  child.cancel();
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(root.cancelled());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->isCancelled());

  child.cancel();  // idempotent
  EXPECT_EQ(fired, 1);
}

// A registration dropped before the cancel never runs, while one made after it runs at once.
// cause() keeps the given error while err() still reports a cancellation.
TEST(Context, OnCancelAfterTheEndRunsAtOnceAndUnregisteredCallbacksNever) {
  const Context ctx = Context::withCancel(Context::background());
  int fired = 0;
  { auto reg = ctx.onCancel([&] { ++fired; }); }  // dropped before the cancel
  ctx.cancelWith(Error::unavailable("shutting down"));
  EXPECT_EQ(fired, 0);
  auto late = ctx.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(ctx.cause()->text(), "shutting down");
  EXPECT_TRUE(ctx.err()->isCancelled());
}

// The deadline hits at exactly 90s and reaches the child; a zero timeout is already expired when
// created.
TEST(Context, DeadlineFollowsTheClock) {
  FakeClock clock;
  const Context ctx = Context::withTimeout(Context::background(), clock, 90s);
  const Context child = Context::withCancel(ctx);
  clock.advance(89s);
  EXPECT_FALSE(ctx.cancelled());
  clock.advance(1s);
  ASSERT_TRUE(child.cancelled());
  EXPECT_TRUE(child.err()->isDeadlineExceeded());
  EXPECT_TRUE(Context::withTimeout(Context::background(), clock, 0s).err()->isDeadlineExceeded());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  const Context parent = Context::withCancel(Context::background());
  parent.cancel();
  EXPECT_TRUE(Context::withCancel(parent).cancelled());
  EXPECT_FALSE(Context::background().cancelled());
}

TEST(Clock, FakeSleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  const Context ctx = Context::withCancel(Context::background());
  std::atomic<int> result{-1};
  // waitForSleepers makes sure the sleep has begun before the clock moves; it returns Elapsed only
  // at the full 10s.
  std::thread t([&] { result = static_cast<int>(clock.sleepFor(ctx, 10s)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(9s);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1s);
  t.join();
  EXPECT_EQ(result.load(), static_cast<int>(SleepResult::Elapsed));

  std::thread t2([&] { result = static_cast<int>(clock.sleepFor(ctx, 10s)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  ctx.cancel();
  t2.join();
  EXPECT_EQ(result.load(), static_cast<int>(SleepResult::Cancelled));
}

// Timers fire in deadline order, not in arming order, and the disarmed one never fires.
TEST(Clock, TimersFireInDeadlineOrderAndDisarmedOnesNever) {
  FakeClock clock;
  std::vector<int> order;
  auto a = clock.createTimer([&] { order.push_back(1); });
  auto b = clock.createTimer([&] { order.push_back(2); });
  auto c = clock.createTimer([&] { order.push_back(3); });
  a->armAt(clock.monotonicNow() + 3s);
  b->armAt(clock.monotonicNow() + 1s);
  c->armAt(clock.monotonicNow() + 2s);
  c->disarm();
  clock.advance(5s);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// On the real clock, a cancelled context ends a one-hour sleep at once, and a 20ms timeout ends
// one with Cancelled while err() reports the deadline. The check on fired comes after that 20ms,
// giving the timer armed at now time to run.
TEST(Clock, RealClockTimerAndCancelledSleep) {
  RealClock clock;
  std::atomic<bool> fired{false};
  auto t = clock.createTimer([&] { fired = true; });
  t->armAt(clock.monotonicNow());
  const Context ctx = Context::withCancel(Context::background());
  auto reg = ctx.onCancel([] {});
  ctx.cancel();
  EXPECT_EQ(clock.sleepFor(ctx, 1h), SleepResult::Cancelled);
  const Context bounded = Context::withTimeout(Context::background(), clock, 20ms);
  EXPECT_EQ(clock.sleepFor(bounded, 1h), SleepResult::Cancelled);
  EXPECT_TRUE(bounded.err()->isDeadlineExceeded());
  EXPECT_TRUE(fired.load());
}

}  // namespace
}  // namespace zarvo
