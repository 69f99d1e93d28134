// The libpulse side of the sound server backend on Linux, shared by the listing and probing
// (sound_server_linux.cpp) and the capture streams (sound_server_stream_linux.cpp).
//
// Threads: a Connection, its operations and its callbacks belong to the one thread that drives
// its loop (runUntil); only the cancellation of that thread's scope reaches in from elsewhere,
// and it merely wakes the loop.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/scope.h"

namespace belvane::soundserver::pulse {

// How long the server is given to answer a question or to start a stream.
inline constexpr auto kAnswerBound = std::chrono::seconds(10);

enum class Outcome { Done, Cancelled, TimedOut, Failed };

class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Starts connecting to the user's server; never starts one (no autospawn).
  bool start() {
    if (loop_ == nullptr) return false;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Belvane");
    return ctx_ != nullptr &&
           pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }

  pa_context* context() const { return ctx_; }
  bool contextFailed() const {
    const pa_context_state_t st = pa_context_get_state(ctx_);
    return st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
  }
  bool contextReady() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // Runs the loop until `done()` holds, the scope is cancelled, the deadline passes or the
  // connection fails; `done` is asked first and after every pass.
  template <class Done>
  Outcome runUntil(const Scope& scope, Clock::time_point deadline, Done done) {
    CancelHook wake = scope.onCancel([loop = loop_] { pa_mainloop_wakeup(loop); });
    while (true) {
      if (done()) return Outcome::Done;
      if (scope.cancelled()) return Outcome::Cancelled;
      if (contextFailed()) return Outcome::Failed;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Outcome::TimedOut;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      const int timeout = static_cast<int>(std::min<long long>(us, 1'000'000));
      if (pa_mainloop_prepare(loop_, timeout) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return Outcome::Failed;
      }
    }
  }

  Outcome connect(const Scope& scope, Clock::time_point deadline) {
    if (!start()) return Outcome::Failed;
    return runUntil(scope, deadline, [this] { return contextReady(); });
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Cancels and drops an operation whose callback must not run any more.
struct OperationOwner {
  pa_operation* op = nullptr;
  ~OperationOwner() {
    if (op == nullptr) return;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
};

struct SourceInfo {
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string description;
  pa_channel_map map{};
};

// Looks a source up on a connected server; the error names it for the user.
Result<SourceInfo> lookUp(Connection& conn, const Scope& scope, Clock::time_point deadline,
                          const std::string& source);

// Connects for one question about `source`; the error names the input for the user.
Result<std::unique_ptr<Connection>> connectFor(const Scope& scope, Clock::time_point deadline,
                                               const std::string& source);

}  // namespace belvane::soundserver::pulse
