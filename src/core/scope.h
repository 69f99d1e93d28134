// Cancellation scope: every long-running operation takes one. Cancelling a scope cancels its
// children, wakes every wait on it and runs its cancel hooks (which is how outside processes
// started under it get killed). A deadline scope cancels itself when its time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/result.h"

namespace belvane {

using Clock = std::chrono::steady_clock;

enum class CancelReason { None, Cancelled, DeadlineExceeded };

// Keeps a cancel hook registered; destroying it deregisters the hook (waiting for it to finish
// if it is running on another thread).
class CancelHook {
 public:
  CancelHook() = default;
  explicit CancelHook(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  void reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Scope {
 public:
  // The root of all scopes: never cancelled.
  static Scope background();

  // A scope cancelled when this one is, or by its own cancel().
  Scope child() const;
  // A child that also cancels itself after `timeout` (or at `deadline`).
  Scope withTimeout(Clock::duration timeout) const;
  Scope withDeadline(Clock::time_point deadline) const;
  // A child whose deadline moveDeadline() can change later, from any thread. Moving it later costs
  // one atomic store; moving it earlier than the timer's next look at it takes the timer's lock.
  Scope withMovableDeadline(Clock::time_point deadline) const;
  // Only for a scope from withMovableDeadline; no effect on any other.
  void moveDeadline(Clock::time_point deadline) const;

  // Idempotent; only the first call (or the deadline, or the parent) sets the reason.
  void cancel() const;
  bool cancelled() const;
  CancelReason reason() const;
  // The error describing why the scope ended (cancelled, or its deadline passed), or none while
  // it is alive.
  std::optional<Error> err() const;

  std::stop_token token() const;

  // Sleeps for `d`; returns false early when the scope is cancelled.
  bool sleepFor(Clock::duration d) const;
  bool sleepUntil(Clock::time_point t) const;

  // Waits on `cv` until `pred` holds or the scope is cancelled; returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  template <class Lock, class Pred>
  bool waitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    return cv.wait_for(lock, token(), d, std::move(pred));
  }

  // Runs `fn` once when the scope is cancelled (at once, on this thread, if it already is).
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace belvane
