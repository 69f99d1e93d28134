#include "core/scope.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace belvane {

struct Scope::State {
  std::stop_source source;
  std::atomic<CancelReason> why{CancelReason::None};
  // Keeps this scope linked to its parent; dropped with the state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  bool root = false;  // the background scope, which nothing cancels

  void stop(CancelReason r) {
    if (root) return;
    CancelReason expected = CancelReason::None;
    why.compare_exchange_strong(expected, r);
    source.request_stop();
  }
};

namespace {

// One thread fires every deadline. It holds scopes weakly, so a scope dropped before its deadline
// costs nothing; the thread is joined when the program's statics are destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Clock::time_point at, const std::shared_ptr<Scope::State>& s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    due_.emplace(at, s);
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      auto now = Clock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        auto weak = due_.begin()->second;
        due_.erase(due_.begin());
        if (auto s = weak.lock()) {
          lock.unlock();
          s->stop(CancelReason::DeadlineExceeded);
          s.reset();
          lock.lock();
        }
      }
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
      } else {
        auto next = due_.begin()->first;
        cv_.wait_until(lock, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Scope::State>> due_;
  std::jthread thread_;
};

}  // namespace

Scope Scope::background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Scope(root);
}

Scope Scope::child() const {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weakChild = s;
  std::weak_ptr<State> weakParent = s_;
  // The link holds the child weakly so that a parent never keeps its children alive.
  s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([weakChild, weakParent] {
        auto c = weakChild.lock();
        if (!c) return;
        auto p = weakParent.lock();
        c->stop(p ? p->why.load() : CancelReason::Cancelled);
      }));
  return Scope(s);
}

Scope Scope::withDeadline(Clock::time_point deadline) const {
  Scope c = child();
  if (deadline <= Clock::now()) {
    c.s_->stop(CancelReason::DeadlineExceeded);
  } else {
    DeadlineTimer::instance().add(deadline, c.s_);
  }
  return c;
}

Scope Scope::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Scope::cancel() const { s_->stop(CancelReason::Cancelled); }

bool Scope::cancelled() const { return s_->source.stop_requested(); }

CancelReason Scope::reason() const {
  if (!cancelled()) return CancelReason::None;
  auto r = s_->why.load();
  return r == CancelReason::None ? CancelReason::Cancelled : r;
}

std::optional<Error> Scope::err() const {
  switch (reason()) {
    case CancelReason::None:
      return std::nullopt;
    case CancelReason::DeadlineExceeded:
      return Error("context deadline exceeded");
    case CancelReason::Cancelled:
      break;
  }
  return Error("context canceled");
}

std::stop_token Scope::token() const { return s_->source.get_token(); }

bool Scope::sleepUntil(Clock::time_point t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto st = token();
  cv.wait_until(lock, st, t, [] { return false; });
  return !st.stop_requested();
}

bool Scope::sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

CancelHook Scope::onCancel(std::function<void()> fn) const {
  return CancelHook(std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::move(fn)));
}

}  // namespace belvane
