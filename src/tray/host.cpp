/*
 * Passes single events from offering threads to a thread that waits on several queues at once.
 * waitAny registers one stack-held waiter with each queue in turn, sleeps until offer fills in an
 * index or the scope ends, then unregisters. Ticker drives a keep-one queue from its own thread.
 */
#include "tray/host.h"

#include <algorithm>

namespace belvane {

bool ClickQueue::offer() {
  std::lock_guard lock(mu_);
  for (auto& [waiter, index] : waiters_) {
    std::lock_guard wl(waiter->mu);
    // A waiter takes one event at most: once chosen is set, a second offer passes on to the next
    // waiter or to kept_.
    if (waiter->chosen < 0) {
      waiter->chosen = index;
      waiter->cv.notify_all();
      return true;
    }
  }
  if (keepOne_) {
    kept_ = true;
    return true;
  }
  return false;
}

int waitAny(const std::vector<ClickQueue*>& queues, const Scope& scope) {
  ClickQueue::Waiter w;
  // Locks go queue first, then waiter, here and in offer.
  std::size_t registered = 0;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    ClickQueue* q = queues[i];
    std::lock_guard ql(q->mu_);
    {
      std::lock_guard wl(w.mu);
      if (w.chosen >= 0) break;
      if (q->kept_) {
        q->kept_ = false;
        w.chosen = static_cast<int>(i);
        break;
      }
    }
    q->waiters_.emplace_back(&w, static_cast<int>(i));
    registered = i + 1;
  }
  {
    std::unique_lock wl(w.mu);
    scope.wait(w.cv, wl, [&] { return w.chosen >= 0; });
  }
  // The waiter is on this stack, so its address must leave each queue before returning; holding
  // q->mu_ keeps offer from using it meanwhile.
  for (std::size_t i = 0; i < registered; ++i) {
    ClickQueue* q = queues[i];
    std::lock_guard ql(q->mu_);
    std::erase_if(q->waiters_, [&](const auto& entry) { return entry.first == &w; });
  }
  std::lock_guard wl(w.mu);
  return w.chosen;
}

Ticker::Ticker(Clock::duration period) : scope_(Scope::background().child()) {
  thread_ = std::thread([this, period] {
    while (scope_.sleepFor(period)) ticks_.offer();
  });
}

Ticker::~Ticker() {
  scope_.cancel();
  thread_.join();
}

}  // namespace belvane
