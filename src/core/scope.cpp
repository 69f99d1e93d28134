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

  // A movable deadline's state, in ticks of Clock: `due` is where the deadline lies now, `armed`
  // when the timer looks at it next (written only under the timer's lock). Both are sequentially
  // consistent so that a move and the timer's look never both miss the other's write.
  bool movable = false;
  std::atomic<Clock::rep> due{0};
  std::atomic<Clock::rep> armed{0};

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
    if (s->movable) s->armed.store(ticks(at));
    due_.emplace(at, s);
    cv_.notify_all();
  }

  // A movable deadline now lies before the timer's next look at it: look at it then instead.
  void lookEarlier(Clock::time_point at, const std::shared_ptr<Scope::State>& s) {
    std::lock_guard lock(mu_);
    if (ticks(at) >= s->armed.load()) return;
    s->armed.store(ticks(at));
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
        const Clock::time_point at = due_.begin()->first;
        auto s = due_.begin()->second.lock();
        due_.erase(due_.begin());
        const bool fire = s && dueLocked(at, now, s);
        // Stopping runs hooks, and the last reference may go with s: neither under the lock.
        lock.unlock();
        if (fire) s->stop(CancelReason::DeadlineExceeded);
        s.reset();
        lock.lock();
      }
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
      } else {
        auto next = due_.begin()->first;
        cv_.wait_until(lock, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      }
    }
  }

  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  // Whether the entry for `s` at `at` ends it now. A movable deadline that has moved later is
  // looked at again when it falls; an entry it left behind by moving earlier is dropped.
  bool dueLocked(Clock::time_point at, Clock::time_point now,
                 const std::shared_ptr<Scope::State>& s) {
    if (!s->movable) return true;
    if (ticks(at) != s->armed.load() || s->source.stop_requested()) return false;
    const Clock::time_point due{Clock::duration(s->due.load())};
    if (due <= now) return true;
    s->armed.store(ticks(due));
    due_.emplace(due, s);
    return false;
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

Scope Scope::withMovableDeadline(Clock::time_point deadline) const {
  Scope c = child();
  c.s_->movable = true;
  c.s_->due.store(deadline.time_since_epoch().count());
  if (deadline <= Clock::now()) {
    c.s_->stop(CancelReason::DeadlineExceeded);
  } else {
    DeadlineTimer::instance().add(deadline, c.s_);
  }
  return c;
}

void Scope::moveDeadline(Clock::time_point deadline) const {
  if (!s_->movable) return;
  const Clock::rep at = deadline.time_since_epoch().count();
  s_->due.store(at);
  if (at < s_->armed.load()) DeadlineTimer::instance().lookEarlier(deadline, s_);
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
