// Polling for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

#include "core/scope.h"

namespace belvane::testsupport {

// Polls `pred` every `step` until it holds or `limit` has passed; returns whether it held. Every
// call site's limit is far above what the work needs: it only keeps a broken test from hanging.
template <class P>
bool waitUntil(P&& pred, Clock::duration limit = std::chrono::seconds(10),
               Clock::duration step = std::chrono::milliseconds(20)) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace belvane::testsupport
