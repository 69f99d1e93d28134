// One GLib main context and the thread that runs it. The signalling client, the peer connections
// and the room session that are given a loop do all their GLib, libnice and libsoup work on its
// thread; work posted from elsewhere runs there in the order it was posted.
//
// A loop does not belong to a session: whoever makes it stops it, once every session given it
// has closed. Rooms share loops through LoopLeases: the first lease of a loop makes it, the last
// one released stops it.
//
// Threads: any thread may call post, after and context; stop may be called from any
// thread but the loop's own (it joins that thread), and by several at once.
// Locks: mu_ guards queue_, scheduled_ and stopping_; it is never held while posted work runs.
// stopMu_ is held for the whole of stop(), so exactly one caller joins the thread and the others
// return once it has ended; it is taken before mu_, never the reverse. Since a stopper holds it
// while the loop runs its last work, that work must not call stop().
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace belvane::rtc {

class Loop {
 public:
  Loop();
  // Stops the loop when nobody has yet.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues `fn` to run on the loop. False once the loop has been told to stop: `fn` is then
  // dropped unrun.
  bool post(std::function<void()> fn);

  // Runs `fn` on the loop once `delay` has passed. After a stop it never runs; it is freed with
  // the loop.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Runs the work queued so far, then ends the thread and joins it; work posted afterwards is
  // dropped. Returns once the thread has ended, whoever else is stopping it.
  void stop();

  GMainContext* context() const { return ctx_; }

 private:
  static gboolean drain(gpointer self);
  void scheduleLocked();

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex stopMu_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool stopping_ = false;
};

// A share of a loop that room connections of the process share: their GLib work is small next
// to the media, and a thread per room costs more than it gives. Up to 8 rooms share one loop; a
// lease goes to the loop with the fewest, and a ninth room makes another.
// Threads: make and release a lease on any thread but the loop's (the last release joins it);
// release() may be called by several at once.
// Locks: a leaf lock in loop.cpp guards the shared loops and their counts of leases; a loop is
// stopped after that lock is released.
class LoopLease {
 public:
  LoopLease();
  // Releases the lease if release() has not.
  ~LoopLease();
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;

  const std::shared_ptr<Loop>& loop() const { return loop_; }
  // Once every session given the loop through this lease has closed: when this was the last
  // lease, stops the loop and joins its thread. Later calls do nothing.
  void release();

 private:
  std::shared_ptr<Loop> loop_;
  std::atomic<bool> held_{true};
};

}  // namespace belvane::rtc
