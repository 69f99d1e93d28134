// Recording stand-ins for the media server supervisor and the feed publisher, a temporary settings
// store, and an event log that shows in what order the coordinator used them.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "config/config.h"
#include "feeds/publisher.h"
#include "media/livekit.h"

namespace belvane::testing {

// One log is shared by both fakes and the test body, so entries made on different threads fall
// into one sequence and their positions can be compared. Events are only appended, which keeps a
// position valid once it has been found.
class EventLog {
 public:
  void add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    // Notified after the inner block has released the mutex, so a woken waiter can take it
    // straight away.
    cv_.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Looks through the whole log on each wake-up, so an event added before the call counts too.
  // Returns false if the event is still absent when the timeout runs out.
  bool waitFor(const std::string& event,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }
  // Position of the first `event`, or -1.
  int index(const std::string& event) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeMedia final : public MediaServer {
 public:
  explicit FakeMedia(EventLog& log) : log_(log) {}

  void Run(const Scope& scope, const MediaKeysSource&) override {
    log_.add("supervisor-start");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so it is the scope's end that releases this wait.
    scope.wait(cv, lock, [] { return false; });
    // Like the real one, it takes a moment to kill the server after the cancellation.
    std::this_thread::sleep_for(linger);
    log_.add("supervisor-end");
  }
  std::string URL() override {
    std::lock_guard lock(mu_);
    return url_;
  }
  LiveKitStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void set(std::string url, LiveKitStatus status) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
    status_ = std::move(status);
  }

  // Delay between the cancellation and "supervisor-end". It gives a coordinator that doesn't wait
  // for the supervisor time to log "run-returned" first, which the order checks would catch.
  std::chrono::milliseconds linger{100};

 private:
  EventLog& log_;
  std::mutex mu_;
  std::string url_;
  LiveKitStatus status_;
};

class FakePublisher final : public FeedPublisher {
 public:
  struct Call {
    std::vector<FeedPlan> plans;
    // The scope's state at the moment of the call. The copy in `scope` can be asked again later
    // and then shows a cancellation that came after the call.
    bool scopeCancelled = false;
    Scope scope;
  };

  explicit FakePublisher(EventLog& log) : log_(log) {}

  void Apply(const Scope& scope, const std::vector<FeedPlan>& plans) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{plans, scope.cancelled(), scope});
      rows_.clear();
      // Each planned feed counts as live at once, without an error. An empty plan list leaves no
      // rows, which is how stopped feeds show up in the status.
      for (const auto& p : plans) rows_.push_back(FeedStatus{p.Label, p.Room, true, ""});
    }
    cv_.notify_all();
    // Logged after the waiters are notified, so waitForCalls can return before this entry is in
    // the log.
    log_.add(plans.empty() ? "apply-none" : "apply");
  }
  void Wait() override {
    std::this_thread::sleep_for(waitDelay);
    log_.add("wait");
  }
  std::vector<FeedStatus> Status() override {
    std::lock_guard lock(mu_);
    return rows_;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // `n` is the total since construction, not the number of further calls: after one plan has been
  // applied, waiting for the next means passing 2.
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  std::chrono::milliseconds waitDelay{100};

 private:
  EventLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<FeedStatus> rows_;
};

// A settings store in a fresh directory, removed afterwards.
class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/belvane-church-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = Store::OpenStore(dir_ + "/data");
    // A failed open leaves the pointer null. Check ok() before calling store(), which dereferences
    // it.
    if (s.ok()) store_ = std::move(*s);
  }
  ~TempStore() { std::filesystem::remove_all(dir_); }
  Store& store() { return *store_; }
  bool ok() const { return store_ != nullptr; }
  std::string dataDir() const { return dir_ + "/data"; }

 private:
  std::string dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace belvane::testing
