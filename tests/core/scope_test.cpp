/*
 * Checks how scopes end: by cancel(), through a parent, or at a fixed or movable deadline, and how
 * each end reaches sleepers, condition waits and hooks. An end travels from parent to children and
 * not back, the first reason stays, and a scope born under an ended parent has ended already.
 * Sleeps and waits return false when the scope ends first, so a false result from a 30 s bound
 * shows that the wake-up arrived. expectCancelled() is the shared check that flag, reason and
 * error text agree.
 */
#include "core/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace belvane {
namespace {

using namespace std::chrono_literals;

// Bounds for waits that must end early; reaching one means the wake-up was lost.
constexpr auto kLong = 30s;

// Call it only with a real end reason: None would be matched against the text for a cancel. The
// ASSERT leaves just this helper, so the calling test goes on after a failure.
void expectCancelled(const Scope& s, CancelReason reason) {
  EXPECT_TRUE(s.cancelled());
  EXPECT_EQ(s.reason(), reason);
  ASSERT_TRUE(s.err().has_value());
  EXPECT_EQ(s.err()->message(), reason == CancelReason::DeadlineExceeded
                                    ? "context deadline exceeded"
                                    : "context canceled");
}

TEST(Scope, CancelIsIdempotent) {
  Scope s = Scope::background().child();
  EXPECT_FALSE(s.cancelled());
  EXPECT_EQ(s.reason(), CancelReason::None);
  EXPECT_FALSE(s.err().has_value());

  std::atomic<int> runs{0};
  // The handle has to be kept: destroying it would remove the hook before any cancel.
  CancelHook hook = s.onCancel([&] { ++runs; });
  std::vector<std::thread> cancellers;
  // Eight threads race to be first, and a ninth cancel follows; the hook must still run exactly
  // once.
  for (int i = 0; i < 8; ++i) cancellers.emplace_back([&] { s.cancel(); });
  for (auto& t : cancellers) t.join();
  s.cancel();
  expectCancelled(s, CancelReason::Cancelled);
  EXPECT_EQ(runs.load(), 1);

  // Copies share the state.
  Scope copy = s;
  expectCancelled(copy, CancelReason::Cancelled);
}

TEST(Scope, BackgroundIsNeverCancelled) {
  // The background scope is the root for the other scopes here. If this cancel took hold, every
  // scope made later would be born ended.
  Scope::background().cancel();
  EXPECT_FALSE(Scope::background().cancelled());
  EXPECT_FALSE(Scope::background().child().cancelled());
}

TEST(Scope, CancellationFlowsDownOnly) {
  Scope parent = Scope::background().child();
  Scope a = parent.child();
  Scope b = parent.child();
  Scope grandchild = a.child();

  // Cancelling b must leave both its parent and its sibling a alone; cancelling the parent then
  // reaches a and, through it, the grandchild.
  b.cancel();
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(a.cancelled());

  parent.cancel();
  expectCancelled(a, CancelReason::Cancelled);
  expectCancelled(grandchild, CancelReason::Cancelled);

  // Born under an ended parent: ended at once.
  expectCancelled(parent.child(), CancelReason::Cancelled);
}

TEST(Scope, DeadlineCancelsItself) {
  Scope s = Scope::background().withTimeout(50ms);
  Scope inner = s.child();
  // False because the 50 ms deadline cuts the 30 s sleep short.
  EXPECT_FALSE(s.sleepFor(kLong));
  expectCancelled(s, CancelReason::DeadlineExceeded);
  // The child takes over the parent's reason, not a general "cancelled".
  expectCancelled(inner, CancelReason::DeadlineExceeded);
  expectCancelled(s.child(), CancelReason::DeadlineExceeded);
  // Later cancels change nothing.
  s.cancel();
  EXPECT_EQ(s.reason(), CancelReason::DeadlineExceeded);
  EXPECT_FALSE(Scope::background().cancelled());
}

TEST(Scope, DeadlineAlreadyPassed) {
  // A deadline in the past ends the scope on creation; nothing sleeps here to give it time. The
  // zero timeout below counts as passed too.
  expectCancelled(Scope::background().withDeadline(Clock::now() - 1s),
                  CancelReason::DeadlineExceeded);
  expectCancelled(Scope::background().withTimeout(0s), CancelReason::DeadlineExceeded);
}

TEST(Scope, FirstReasonWins) {
  Scope parent = Scope::background().child();
  Scope timed = parent.withTimeout(100ms);
  parent.cancel();
  expectCancelled(timed, CancelReason::Cancelled);
  timed.sleepFor(200ms);  // the deadline passes too
  EXPECT_EQ(timed.reason(), CancelReason::Cancelled);

  Scope early = Scope::background().withTimeout(kLong);
  early.cancel();
  expectCancelled(early, CancelReason::Cancelled);
}

TEST(Scope, EarlierDeadlineAddedLaterFiresFirst) {
  // The far deadline is registered first, so whatever waits for it must be brought forward when
  // the 50 ms one is added.
  Scope late = Scope::background().withTimeout(kLong);
  Scope soon = Scope::background().withTimeout(50ms);
  EXPECT_FALSE(soon.sleepFor(kLong));
  expectCancelled(soon, CancelReason::DeadlineExceeded);
  EXPECT_FALSE(late.cancelled());
}

TEST(Scope, DroppedDeadlineScopeIsHarmless) {
  { Scope gone = Scope::background().withTimeout(10ms); }
  Scope watcher = Scope::background().withTimeout(60ms);
  EXPECT_FALSE(watcher.sleepFor(kLong));  // the timer moved past the dropped one
  EXPECT_EQ(watcher.reason(), CancelReason::DeadlineExceeded);
}

TEST(Scope, SleepWakesOnCancel) {
  Scope s = Scope::background().child();
  // True means that the full time passed with the scope still alive.
  EXPECT_TRUE(s.sleepFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    s.cancel();
  });
  EXPECT_FALSE(s.sleepFor(kLong));
  canceller.join();
  EXPECT_FALSE(s.sleepUntil(Clock::now() + kLong));  // already cancelled: returns at once
}

TEST(Scope, ConditionWaitWakesOnCancelOrPredicate) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  Scope s = Scope::background().child();
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    // The flag changes under the mutex that the waiter holds while testing it, so the change can't
    // slip in between the test and the wait.
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(s.wait(cv, lock, [&] { return ready; }));
  }
  setter.join();

  // This thread touches neither the mutex nor the condition variable, so cancel() itself has to
  // wake a waiter on the caller's own variable.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    s.cancel();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(s.wait(cv, lock, [] { return false; }));
    // The lock must be held again on return, after a cancel just as after success, because the
    // caller goes on to use the guarded data.
    EXPECT_TRUE(lock.owns_lock());
  }
  canceller.join();

  Scope timed = Scope::background().child();
  std::unique_lock lock(mu);
  // False stands for a timeout as well as for an ended scope; the caller tells them apart by
  // asking cancelled().
  EXPECT_FALSE(timed.waitFor(cv, lock, 20ms, [] { return false; }));  // plain timeout
  EXPECT_FALSE(timed.cancelled());
}

TEST(Scope, ManyWaitersWakeOnParentCancel) {
  Scope parent = Scope::background().child();
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      // Odd threads take a plain child, even ones a child with a far deadline of its own, eight of
      // each. A thread that starts only after the cancel counts as well, since its scope is born
      // ended and the sleep returns false.
      Scope mine = i % 2 ? parent.child() : parent.withTimeout(kLong);
      if (!mine.sleepFor(kLong)) ++woke;
    });
  }
  std::this_thread::sleep_for(50ms);
  parent.cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 16);
}

TEST(Scope, OnCancelRunsOnceOnTheCancellingThread) {
  Scope s = Scope::background().child();
  std::atomic<int> runs{0};
  // Not atomic, like cancellerId below: both are written on the cancelling thread and read only
  // after join().
  std::thread::id ranOn;
  CancelHook hook = s.onCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs.load(), 0);
  std::thread::id cancellerId;
  std::thread canceller([&] {
    cancellerId = std::this_thread::get_id();
    s.cancel();
    s.cancel();
  });
  canceller.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, cancellerId);

  // Registered after the end: runs at once, here.
  bool now = false;
  CancelHook late = s.onCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Scope, DestroyedHookNeverRuns) {
  Scope s = Scope::background().child();
  bool ran = false;
  {
    // Two ways to remove a hook are tried, leaving the block here and an explicit reset() below.
    // Neither may run on the later cancel.
    CancelHook hook = s.onCancel([&] { ran = true; });
  }
  CancelHook reset = s.onCancel([&] { ran = true; });
  reset.reset();
  s.cancel();
  EXPECT_FALSE(ran);
}

TEST(Scope, HookRemovalWaitsForARunningHook) {
  Scope s = Scope::background().child();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  CancelHook hook = s.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // The loop below waits until the hook is inside its 100 ms sleep, so the reset() meets it while
  // running.
  std::thread canceller([&] { s.cancel(); });
  while (!started) std::this_thread::yield();
  // Must block until the running hook has returned. Otherwise the owner could destroy the
  // variables that the hook captured while it is still using them.
  hook.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(Scope, ChildOutlivesItsParentHandle) {
  // The parent handle dies when the lambda returns, yet the deadline scope made from it must keep
  // working and still end by its own deadline.
  Scope child = [] {
    Scope parent = Scope::background().child();
    return parent.withTimeout(50ms);
  }();
  EXPECT_FALSE(child.sleepFor(kLong));
  EXPECT_EQ(child.reason(), CancelReason::DeadlineExceeded);
}

// ---- movable deadlines ----

// Keeps moving `s` to `ahead` from now until `until`; false when it ended meanwhile.
bool keepMoving(const Scope& s, Clock::time_point until, Clock::duration ahead) {
  while (Clock::now() < until) {
    // The lead has to be well above the 5 ms step, or a slow thread could let the deadline pass
    // between two moves.
    s.moveDeadline(Clock::now() + ahead);
    if (!s.sleepFor(5ms)) return false;
  }
  return true;
}

TEST(MovableDeadline, MovedLaterOutlivesEveryEarlierDeadlineAndEndsOnceLeftAlone) {
  const auto start = Clock::now();
  // The scope starts at 300 ms, is pulled in to 200 ms and then kept moving until 600 ms, past
  // both old times. Either one still in force would end it during keepMoving().
  Scope s = Scope::background().withMovableDeadline(start + 300ms);
  // Earlier than the first deadline: the timer's next look moves up, the 300 ms one is stale.
  s.moveDeadline(start + 200ms);
  EXPECT_TRUE(keepMoving(s, start + 600ms, 1s)) << "ended while its deadline lay ahead";

  // Taken before the move, so the time measured can't come out below 100 ms unless the scope
  // really ended early. The move itself pulls the deadline in again, from up to about 1 s ahead to
  // 100 ms.
  const auto last = Clock::now();
  s.moveDeadline(last + 100ms);
  EXPECT_FALSE(s.sleepFor(kLong));
  EXPECT_GE(Clock::now() - last, 100ms) << "ended before its deadline";
  expectCancelled(s, CancelReason::DeadlineExceeded);
}

TEST(MovableDeadline, MovedEarlierEndsAtTheEarlierTime) {
  Scope s = Scope::background().withMovableDeadline(Clock::now() + kLong);
  s.moveDeadline(Clock::now() + 50ms);
  EXPECT_FALSE(s.sleepFor(kLong)) << "still waiting for the first deadline";
  expectCancelled(s, CancelReason::DeadlineExceeded);

  Scope past = Scope::background().withMovableDeadline(Clock::now() + kLong);
  past.moveDeadline(Clock::now() - 1s);
  // Waits instead of checking at once, which allows the end to come a moment after the move. The
  // scope created with a past deadline below gets no such grace.
  EXPECT_FALSE(past.sleepFor(kLong));
  expectCancelled(past, CancelReason::DeadlineExceeded);

  expectCancelled(Scope::background().withMovableDeadline(Clock::now() - 1s),
                  CancelReason::DeadlineExceeded);
}

TEST(MovableDeadline, ParentCancellationWinsAndPlainScopesIgnoreMoves) {
  Scope parent = Scope::background().child();
  Scope s = parent.withMovableDeadline(Clock::now() + kLong);
  Scope inner = s.child();
  parent.cancel();
  expectCancelled(s, CancelReason::Cancelled);
  expectCancelled(inner, CancelReason::Cancelled);
  // The scope has already ended as cancelled; a deadline moved into the past must not turn that
  // into DeadlineExceeded.
  s.moveDeadline(Clock::now() - 1s);
  s.sleepFor(50ms);
  EXPECT_EQ(s.reason(), CancelReason::Cancelled);

  Scope plain = Scope::background().child();
  plain.moveDeadline(Clock::now() - 1s);
  // A scope made without a movable deadline ignores the move, so the whole 100 ms pass and the
  // result is true.
  EXPECT_TRUE(plain.sleepFor(100ms));
  EXPECT_FALSE(plain.cancelled());
}

// Several scopes moved from their own threads while the timer serves a plain deadline too.
TEST(MovableDeadline, ConcurrentMovesKeepEachAliveUntilLeftAlone) {
  constexpr int kScopes = 6;
  const auto start = Clock::now();
  std::vector<Scope> scopes;
  for (int i = 0; i < kScopes; ++i) {
    scopes.push_back(Scope::background().withMovableDeadline(start + 100ms));
    // Moved here already: a thread may take longer than the first deadline to start.
    scopes.back().moveDeadline(Clock::now() + 2s);
  }
  std::atomic<int> endedEarly{0};
  std::vector<std::thread> movers;
  for (const Scope& s : scopes) {
    // Each thread captures its own copy of the scope. Copies share state, so its moves act on the
    // scope in the vector that is checked at the end.
    movers.emplace_back([&, s] {
      if (!keepMoving(s, start + 500ms, 2s)) ++endedEarly;
      // The final move pulls the deadline in from about 2 s ahead to 50 ms, after which nobody
      // touches it and it must fire.
      s.moveDeadline(Clock::now() + 50ms);
    });
  }
  // Falls due at about 150 ms, while the movers are still busy until 500 ms: their steady moves
  // must not hold up an unrelated deadline.
  Scope plain = Scope::background().withTimeout(150ms);
  EXPECT_FALSE(plain.sleepFor(kLong));
  for (auto& t : movers) t.join();
  EXPECT_EQ(endedEarly.load(), 0);
  for (const Scope& s : scopes) {
    EXPECT_FALSE(s.sleepFor(kLong));
    expectCancelled(s, CancelReason::DeadlineExceeded);
  }
}

}  // namespace
}  // namespace belvane
