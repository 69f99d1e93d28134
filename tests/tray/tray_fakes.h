// A menu-bar host that records every operation, a login item service that can be made to block
// or fail, and the parts of the desktop the app uses, for driving the menu-bar app in tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "tray/host.h"
#include "tray/tray.h"

namespace belvane::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::waitUntil;

// One log shared by the fakes of a test, so that index() can compare the order of events across
// them. The menu loop, spawned tasks and the test's own thread all use it, hence the lock; all()
// returns a copy that can be walked while others go on adding.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  // Gives the first occurrence only. A missing event gives -1, which sorts before every real
  // position, so an order check needs its own check that the earlier event took place.
  int index(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event) return static_cast<int>(i);
    return -1;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Stands in for the desktop: run() blocks as a native loop would, shown_ keeps what the menu
// displays, and choose() plays the user.
class FakeHost final : public TrayHost {
 public:
  explicit FakeHost(Recorder& rec) : rec_(rec) {}

  // The ready step gets its own thread because this one blocks until quit(). The loop scope is
  // cancelled before the join, so a ready step that waits on it can finish, and "run returned" is
  // recorded only after onExit and the ready step are through.
  void run(std::function<void(const Scope&)> onReady, std::function<void()> onExit) override {
    rec_.add("run");
    std::thread ready([&] { onReady(loop_); });
    {
      std::unique_lock lock(mu_);
      // Waiting on the flag means that a quit() made before this point isn't lost.
      cv_.wait(lock, [&] { return quitAsked_; });
    }
    loop_.cancel();
    onExit();
    ready.join();
    rec_.add("run returned");
  }
  void setTemplateIcon(std::span<const std::uint8_t> png) override {
    rec_.add("icon " + std::to_string(png.size()));
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
    // Recorded while mu_ is held. The recorder's lock is the inner one and the recorder calls
    // nothing back, so the order can't reverse.
    rec_.add("tooltip " + text);
  }
  std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& tooltip) override {
    rec_.add("item " + title + " | " + tooltip);
    return keep(title, tooltip, false, false);
  }
  std::shared_ptr<MenuItem> addCheckbox(const std::string& title, const std::string& tooltip,
                                        bool checked) override {
    rec_.add("checkbox " + title + " | " + tooltip + (checked ? " | checked" : " | unchecked"));
    return keep(title, tooltip, true, checked);
  }
  void addSeparator() override { rec_.add("separator"); }
  void update(const MenuItem& item) override {
    std::lock_guard lock(mu_);
    // Matched by address, not title, since titles change. The values are copied, so a test sees
    // what the app published through update(), not what it merely changed in its item.
    for (auto& s : shown_) {
      if (s.item.get() != &item) continue;
      s.title = item.title;
      s.disabled = item.disabled;
      s.checked = item.checked;
      rec_.add("update " + item.title + (item.disabled ? " disabled" : "") +
               (item.checkbox ? (item.checked ? " checked" : " unchecked") : ""));
    }
  }
  void quit() override {
    std::lock_guard lock(mu_);
    // Repeated calls are all recorded, so a count of one shows that the app itself held back the
    // others.
    rec_.add("quit");
    quitAsked_ = true;
    cv_.notify_all();
  }

  // The item with this title as added (nullptr when none).
  std::shared_ptr<MenuItem> item(const std::string& title) {
    std::lock_guard lock(mu_);
    for (auto& s : shown_)
      if (s.addedTitle == title) return s.item;
    return nullptr;
  }
  // What the menu shows of that item.
  struct Shown {
    std::shared_ptr<MenuItem> item;
    // Stays as first added and serves as the key: "Belvane: starting…" still finds the status line
    // after a refresh has changed its title.
    std::string addedTitle;
    std::string title;
    bool disabled = false;
    bool checked = false;
  };
  Shown shown(const std::string& addedTitle) {
    std::lock_guard lock(mu_);
    for (auto& s : shown_)
      if (s.addedTitle == addedTitle) return s;
    return {};
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  // Chooses the entry as a user would once the click loop waits for it; false when no one took
  // the choice within `limit`.
  bool choose(const std::string& title, Clock::duration limit = seconds(10)) {
    auto it = item(title);
    if (!it) return false;
    // An offer fails while the click loop isn't waiting, so it is repeated until taken. item() has
    // released mu_ by now, which lets the loop call update() meanwhile.
    return waitUntil([&] { return it->clicks.offer(); }, limit);
  }
  void askQuit() { quit(); }

 private:
  std::shared_ptr<MenuItem> keep(const std::string& title, const std::string& tooltip,
                                 bool checkbox, bool checked) {
    auto item = std::make_shared<MenuItem>();
    item->title = title;
    item->tooltip = tooltip;
    item->checkbox = checkbox;
    item->checked = checked;
    std::lock_guard lock(mu_);
    shown_.push_back({item, title, title, false, checked});
    return item;
  }

  Recorder& rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quitAsked_ = false;
  std::string tooltip_;
  std::vector<Shown> shown_;
  Scope loop_ = Scope::background().child();
};

// The login item service: status 0/1/2, an optional failure, an optional gate that holds a call
// until opened.
class FakeLogin {
 public:
  explicit FakeLogin(Recorder& rec) : rec_(rec) {}

  // Atomic because the test sets it while the app's threads may read it. The plain fields below
  // have no lock, so set them before the call that is to see them.
  std::atomic<int> status{0};
  // Applied only when a call fails; -1 leaves the status as it was.
  int statusAfterFailure = -1;
  std::string failWith;
  std::string exe = "/Applications/Belvane.app/Contents/MacOS/Belvane";

  void holdCalls() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  LoginSystem system() {
    return LoginSystem{
        .set = [this](bool on) -> Result<void> {
          // Recorded before the gate, so a test can wait for this event and know that the caller
          // is now held inside the service.
          rec_.add(on ? "login set on" : "login set off");
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !held_; });
          }
          if (!failWith.empty()) {
            if (statusAfterFailure >= 0) status = statusAfterFailure;
            return Error(failWith);
          }
          status = on ? 1 : 0;
          return {};
        },
        .status = [this] { return status.load(); },
        .openLoginItems = [this] { rec_.add("open login items"); },
        .exePath = [this] { return exe; },
    };
  }

 private:
  Recorder& rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Tasks "of their own" run on threads that the fixture joins at its end.
class TaskPool {
 public:
  ~TaskPool() { joinAll(); }
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(task));
    };
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock and joined without it, so a task that spawns another
      // while being joined doesn't deadlock; the new thread goes into the emptied list.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace belvane::testing
