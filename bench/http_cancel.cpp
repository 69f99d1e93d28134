// How quickly the HTTP client gives up on a stalled server: after its scope is cancelled, and
// past its time limit. Prints medians and maxima over several runs.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http.h"

using namespace std::chrono_literals;
using belvane::Clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. With
// 15 runs the median is v[7], the eighth smallest.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %7.2f ms   max %7.2f ms   (%zu runs)\n", what, v[v.size() / 2],
              v.back(), v.size());
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the server's handler raises it while the cancelling thread polls it.
  std::atomic<int> arrived{0};

  httplib::Server server;
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  belvane::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/stall";

  std::vector<double> cancelLatency;
  for (int i = 0; i < kRuns; ++i) {
    belvane::Scope scope = belvane::Scope::background().child();
    // Read before the request goes out, so the canceller sees this run's arrival as a change,
    // whatever earlier runs added.
    int before = arrived;
    Clock::time_point cancelledAt;
    std::jthread canceller([&] {
      while (arrived == before) std::this_thread::sleep_for(1ms);
      // Cancels a request already being handled, with 20 ms more for the client to settle into
      // waiting for the reply.
      std::this_thread::sleep_for(20ms);
      cancelledAt = Clock::now();
      scope.cancel();
    });
    auto r = belvane::httpDo(scope, req, {});
    // Taken before the join, so that waiting for the thread isn't counted. The join must still
    // precede any read of cancelledAt, which the other thread writes.
    auto returned = Clock::now();
    canceller.join();
    if (r.ok()) {
      std::printf("unexpected success\n");
      return 1;
    }
    cancelLatency.push_back(ms(returned - cancelledAt));
  }

  std::vector<double> overshoot;
  for (int i = 0; i < kRuns; ++i) {
    belvane::HttpOptions options;
    options.timeout = 200ms;
    auto start = Clock::now();
    auto r = belvane::httpDo(belvane::Scope::background(), req, options);
    if (r.ok()) {
      std::printf("unexpected success\n");
      return 1;
    }
    // Only the excess counts: a call that returns after 203 ms adds 3 ms.
    overshoot.push_back(ms(Clock::now() - start - options.timeout));
  }

  {
    // Setting the flag under the handlers' mutex means none can miss the wake-up between testing
    // it and going to sleep. Handlers still waiting are released before the join, which could
    // otherwise last until their 30 s run out.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  server.stop();
  serverThread.join();

  report("cancel -> httpDo returns", cancelLatency);
  report("time limit 200 ms: overshoot", overshoot);
  return 0;
}
