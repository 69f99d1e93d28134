#include "rtc/loop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/os.h"

namespace belvane::rtc {

namespace {

// Each wake-up of a loop looks at every socket and timer of its rooms, so a loop's cost grows
// with the square of its rooms: past this many, rooms go to another loop.
constexpr int kRoomsPerLoop = 8;

struct Shared {
  struct Entry {
    std::shared_ptr<Loop> loop;
    int leases = 0;
  };
  std::mutex mu;
  std::vector<Entry> loops;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

Loop::Loop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  thread_ = std::thread([this] {
    os::nameThisThread("rtc-room");
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    // Callbacks that libsoup and GIO queued here while a connection was being cancelled each
    // hold a reference to the context: run them, or the context (and its eventfd) is never
    // freed.
    for (int i = 0; i < 1000 && g_main_context_iteration(ctx_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(ctx_);
  });
}

Loop::~Loop() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);  // destroys any source still attached
}

bool Loop::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  scheduleLocked();
  return true;
}

void Loop::scheduleLocked() {
  if (scheduled_) return;
  scheduled_ = true;
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, &Loop::drain, this, nullptr);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void Loop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  using Fn = std::function<void()>;
  GSource* t = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      t,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(t, ctx_);
  g_source_unref(t);
}

void Loop::stop() {
  std::lock_guard turn(stopMu_);
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Deciding to stop and queueing the quit happen together: nothing can slip in after it.
      stopping_ = true;
      queue_.push_back([this] { g_main_loop_quit(loop_); });
      scheduleLocked();
    }
  }
  if (thread_.joinable()) thread_.join();
  // Dropped work may hold the last reference to a session: free it here, outside the lock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

gboolean Loop::drain(gpointer self) {
  auto* l = static_cast<Loop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(l->mu_);
    batch.swap(l->queue_);
    l->scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

LoopLease::LoopLease() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  auto least = std::min_element(s.loops.begin(), s.loops.end(),
                                [](const auto& a, const auto& b) { return a.leases < b.leases; });
  if (least == s.loops.end() || least->leases >= kRoomsPerLoop) {
    s.loops.push_back({std::make_shared<Loop>(), 0});
    least = s.loops.end() - 1;
  }
  ++least->leases;
  loop_ = least->loop;
}

LoopLease::~LoopLease() { release(); }

void LoopLease::release() {
  if (held_.exchange(false) == false) return;
  std::shared_ptr<Loop> last;
  {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    auto mine = std::find_if(s.loops.begin(), s.loops.end(),
                             [this](const auto& e) { return e.loop == loop_; });
    if (mine != s.loops.end() && --mine->leases == 0) {
      last = std::move(mine->loop);
      s.loops.erase(mine);
    }
  }
  // Outside the lock: a lease taken meanwhile makes a loop of its own.
  if (last) last->stop();
}

}  // namespace belvane::rtc
