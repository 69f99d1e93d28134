// The menu-bar status item, its menu and the application loop, as the menu-bar app needs them.
// The Qt host (host_qt.cpp) is the real one; tests drive the app through a fake.
//
// Threads: `run` owns the main thread until quit. Every other operation may be called from any
// thread: the host carries it out on the main thread and returns once it is done, or at once
// when the loop has ended (the operation is then dropped).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/scope.h"

namespace belvane {

// Events offered to whoever waits at that moment. A plain queue drops an event nobody waits for;
// a queue that keeps one holds a single undelivered event (a timer's missed ticks collapse).
class ClickQueue {
 public:
  explicit ClickQueue(bool keepOne = false) : keepOne_(keepOne) {}
  ClickQueue(const ClickQueue&) = delete;
  ClickQueue& operator=(const ClickQueue&) = delete;

  // Never blocks. True when a waiter took the event (or it was kept).
  bool offer();

 private:
  friend int waitAny(const std::vector<ClickQueue*>& queues, const Scope& scope);
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    int chosen = -1;
  };
  std::mutex mu_;
  std::vector<std::pair<Waiter*, int>> waiters_;
  const bool keepOne_;
  bool kept_ = false;
};

// Waits for the first event on any of `queues` and gives its index; -1 once `scope` is cancelled.
int waitAny(const std::vector<ClickQueue*>& queues, const Scope& scope);

// Offers an event to a keep-one queue every `period` until destroyed.
class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();
  ClickQueue& ticks() { return ticks_; }

 private:
  ClickQueue ticks_{true};
  Scope scope_;
  std::thread thread_;
};

// One menu entry. The caller changes the fields and passes the item to TrayHost::update; the
// host shows exactly that, and never changes enabled or checked state by itself.
struct MenuItem {
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checkbox = false;
  bool checked = false;
  ClickQueue clicks;  // one event per choice, dropped when nobody waits
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // Runs the application loop on the calling (main) thread until quit. Once the application has
  // launched and the status item exists, calls `onReady` once on a thread of its own with a scope
  // that is cancelled when the loop ends; that thread is joined before run returns. Calls
  // `onExit` at most once, on the main thread, when the application is about to end.
  virtual void run(std::function<void(const Scope& loop)> onReady,
                   std::function<void()> onExit) = 0;

  // Shown as a template image (tinted by the system).
  virtual void setTemplateIcon(std::span<const std::uint8_t> png) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Appended enabled and unchecked; the handle stays valid for the life of the host.
  virtual std::shared_ptr<MenuItem> addItem(const std::string& title,
                                            const std::string& tooltip) = 0;
  virtual std::shared_ptr<MenuItem> addCheckbox(const std::string& title,
                                                const std::string& tooltip, bool checked) = 0;
  virtual void addSeparator() = 0;
  // Shows the item's current title, tooltip, disabled and checked fields.
  virtual void update(const MenuItem& item) = 0;
  // Asks the loop to end; any thread, any time (also before run has started the loop).
  virtual void quit() = 0;
};

}  // namespace belvane
