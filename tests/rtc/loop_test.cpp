// The loop the real-time client's parts run on: order, stopping from several threads at once,
// what becomes of work that never runs, and how rooms share loops.
#include "rtc/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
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

// Rooms share a loop up to eight at a time; each loop has its own thread, and the last lease of
// a loop stops it.
TEST(RtcLoop, LeasesShareLoopsUpToEightRoomsEach) {
  std::vector<std::unique_ptr<rtc::LoopLease>> leases;
  for (int i = 0; i < 17; ++i) leases.push_back(std::make_unique<rtc::LoopLease>());
  std::map<std::shared_ptr<rtc::Loop>, int> rooms;
  for (const auto& l : leases) ++rooms[l->loop()];
  ASSERT_EQ(rooms.size(), 3u);
  for (const auto& [loop, n] : rooms) EXPECT_LE(n, 8);

  std::set<std::thread::id> threads;
  for (const auto& [loop, n] : rooms) {
    std::promise<std::thread::id> id;
    ASSERT_TRUE(loop->post([&] { id.set_value(std::this_thread::get_id()); }));
    threads.insert(id.get_future().get());
  }
  EXPECT_EQ(threads.size(), 3u);

  // A place given back is taken again before another loop is made.
  auto freed = leases[0]->loop();
  leases[0]->release();
  leases[0] = std::make_unique<rtc::LoopLease>();
  std::set<std::shared_ptr<rtc::Loop>> now;
  for (const auto& l : leases) now.insert(l->loop());
  EXPECT_EQ(now.size(), 3u);

  for (auto& l : leases) l->release();
  for (const auto& [loop, n] : rooms) EXPECT_FALSE(loop->post([] {})) << "a loop still runs";
}

}  // namespace
}  // namespace belvane
