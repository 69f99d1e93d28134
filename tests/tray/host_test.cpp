/*
 * Checks how offer and waitAny meet: an event goes to a waiter, or is kept once if the queue was
 * made with true; otherwise offer returns false and the event is lost.
 */
#include "tray/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tray_fakes.h"

namespace belvane {
namespace {

using namespace belvane::testing;

TEST(ClickQueue, AnEventNobodyWaitsForIsDropped) {
  ClickQueue clicks;
  EXPECT_FALSE(clicks.offer());
  EXPECT_FALSE(clicks.offer());
  // Nothing was kept: a wait that ends soon gets nothing.
  Scope brief = Scope::background().withTimeout(milliseconds(50));
  EXPECT_EQ(waitAny({&clicks}, brief), -1);
}

TEST(ClickQueue, KeepOneHoldsASingleEventForTheNextWait) {
  ClickQueue ticks(true);
  EXPECT_TRUE(ticks.offer());
  EXPECT_TRUE(ticks.offer());
  EXPECT_TRUE(ticks.offer());
  EXPECT_EQ(waitAny({&ticks}, Scope::background()), 0);
  Scope brief = Scope::background().withTimeout(milliseconds(50));
  EXPECT_EQ(waitAny({&ticks}, brief), -1);  // the missed ones collapsed into that one
}

TEST(ClickQueue, WaitGivesTheIndexOfTheQueueThatFiredAndTakesOneEventOnly) {
  ClickQueue a, b, c;
  // -2 is neither an index nor the -1 of an ended wait, so a result never set would show.
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = waitAny({&a, &b, &c}, Scope::background()); });
  // offer returns false until the waiter has joined the queues, hence the polling; the first true
  // stops it, so one event is delivered.
  ASSERT_TRUE(waitUntil([&] { return c.offer(); }));
  waiter.join();
  EXPECT_EQ(got, 2);
  // The waiter has left every queue.
  EXPECT_FALSE(a.offer());
  EXPECT_FALSE(b.offer());
  EXPECT_FALSE(c.offer());
}

// Nothing is offered here, so only the cancel can end the wait.
TEST(ClickQueue, CancellingTheScopeEndsTheWait) {
  ClickQueue a;
  Scope scope = Scope::background().child();
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = waitAny({&a}, scope); });
  std::this_thread::sleep_for(milliseconds(20));
  scope.cancel();
  waiter.join();
  EXPECT_EQ(got, -1);
}

}  // namespace
}  // namespace belvane
