// One slow lookup shared by everyone who asks at the same time: callers that come while it runs
// wait for its result, and a result younger than the reuse time is handed out again. The page's
// device listing uses it, so that a burst of page loads starts one listing, not one each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "core/scope.h"

namespace belvane {

template <typename T>
class SingleFlight {
 public:
  using Fetch = std::function<Result<T>(const Scope&)>;

  SingleFlight(Fetch fetch, Clock::duration reuse) : fetch_(std::move(fetch)), reuse_(reuse) {}

  // The result of the lookup in flight, or of one that ended less than the reuse time ago, or of
  // a new one run on this thread. The lookup runs under the flight's own scope, not the caller's:
  // a caller that goes away does not end it for the others. A caller whose scope ends while it
  // waits gets the scope's error.
  Result<T> get(const Scope& scope) {
    std::unique_lock lock(mu_);
    if (running_) {
      const std::uint64_t waitingFor = finished_;
      scope.wait(cv_, lock, [&] { return finished_ != waitingFor; });
      if (finished_ == waitingFor) return scope.err().value_or(Error("cancelled"));
      return *last_;
    }
    if (last_ && Clock::now() - endedAt_ < reuse_) return *last_;
    running_ = true;
    lock.unlock();
    Result<T> got = fetch_(own_);
    lock.lock();
    last_ = got;
    endedAt_ = Clock::now();
    running_ = false;
    ++finished_;
    cv_.notify_all();
    return got;
  }

  // Ends the lookup in flight and every later one at once (at shutdown).
  void stop() { own_.cancel(); }

 private:
  const Fetch fetch_;
  const Clock::duration reuse_;
  const Scope own_ = Scope::background().child();

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool running_ = false;
  std::uint64_t finished_ = 0;  // lookups ended so far
  std::optional<Result<T>> last_;
  Clock::time_point endedAt_;
};

}  // namespace belvane
