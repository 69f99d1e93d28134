// Waiting, bounded, for what another thread or process brings about: a condition, a line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

// Holds stalled handlers (of a stand-in server, say) until the test opens it; 30 s at most, so
// nothing waits forever. A handler that may still run after the test body has returned holds it
// through a shared_ptr.
class Gate {
 public:
  void waitOpen() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One line (without its line break) that a child writes to the pipe `fd`, as far as it came
// within `limit`: what a stand-in prints when it is ready (its port, say).
inline std::string readLineWithin(int fd, Clock::duration limit = std::chrono::seconds(10)) {
  std::string line;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace belvane::testsupport
