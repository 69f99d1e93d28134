// A one-shot completion signal: closed once, never reopened; every wait wakes when it closes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/scope.h"

namespace belvane {

class Completion {
 public:
  void close();
  bool closed() const;
  // True when closed within `limit`.
  bool waitFor(Clock::duration limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace belvane
