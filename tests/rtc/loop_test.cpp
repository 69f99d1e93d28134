// The loop the real-time client's parts run on: order, stopping from several threads at once, and
// what becomes of work that never runs.
#include "rtc/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace belvane {
namespace {

using namespace std::chrono_literals;

TEST(RtcLoop, PostedWorkRunsInOrderOnOneThreadOfItsOwn) {
  rtc::Loop loop;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(loop.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 99) done.set_value();
    }));
  }
  done.get_future().wait();
  loop.stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(RtcLoop, EveryStopperReturnsOnlyOnceTheQueuedWorkHasRunAndTheThreadHasEnded) {
  rtc::Loop loop;
  std::atomic<bool> release{false};
  std::atomic<bool> lastRan{false};
  ASSERT_TRUE(loop.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(loop.post([&] { lastRan = true; }));

  // Several owners stop it at once while it is still busy: one joins the thread, and none may
  // return before the work queued ahead of the stop has run.
  std::atomic<int> early{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      loop.stop();
      if (!lastRan) ++early;
    });
  }
  std::this_thread::sleep_for(100ms);  // lets the stoppers reach stop() while the loop is busy
  release = true;
  for (auto& t : stoppers) t.join();
  EXPECT_TRUE(lastRan);
  EXPECT_EQ(early.load(), 0);
  loop.stop();  // once more, after the end: returns at once
}

TEST(RtcLoop, WorkThatNeverRunsIsFreed) {
  auto held = std::make_shared<int>(0);
  {
    rtc::Loop loop;
    // A timer still waiting when the loop goes.
    loop.after(std::chrono::hours(1), [held] { ++*held; });
    loop.stop();
    // Work posted after the stop is refused and dropped at once.
    EXPECT_FALSE(loop.post([held] { ++*held; }));
    EXPECT_EQ(held.use_count(), 2);  // the timer's copy
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace belvane
