/*
 * Sets the flag under the mutex, then wakes all waiters; the wait's predicate handles early closes
 * and spurious wake-ups.
 */
#include "core/completion.h"

namespace belvane {

void Completion::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Completion::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Completion::waitFor(Clock::duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

}  // namespace belvane
