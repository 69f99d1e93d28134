// The menu-bar app: the icon and its menu over the running bridge, the first-run steps (login
// item, welcome page), the click loop and the orderly quit.
//
// Threads: the main thread runs the host's loop. The ready step runs on the host's ready thread
// and hands the menu to the click loop, a thread owned by TrayApp that ends when Quit is chosen
// or the loop ends. The signal watcher is a thread of its own. Alerts and update checks run on
// threads that are not waited for; each ends when its alert is dismissed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "tray/app_settings.h"
#include "tray/host.h"
#include "tray/login.h"

namespace belvane {

// What the menu-bar app uses of the running bridge.
struct TrayBridge {
  std::string dir;  // the data directory
  std::function<belvane::Status()> status;
  std::function<void(Clock::duration grace)> stop;  // the bridge's orderly stop: acts once
};

// What the menu-bar app uses of the desktop; tests replace the parts.
struct TrayDeps {
  std::function<void(const std::string& title, const std::string& message)> alert;
  std::function<void(const std::string& url)> openURL;
  LoginSystem login;
  std::function<void()> checkForUpdates;
  // Runs a task on a thread of its own that nobody waits for.
  std::function<void(std::function<void()>)> spawn;
  Clock::duration refreshPeriod = std::chrono::seconds(5);

  static TrayDeps system();
};

class TrayApp {
 public:
  TrayApp(TrayHost& host, TrayBridge bridge, std::string pageURL, TrayDeps deps);
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;
  // Joins the click loop, which ends once the loop scope given to trayReady is cancelled.
  ~TrayApp();

  // The ready step: icon, tooltip, the menu's eight entries, the first-run steps, one refresh,
  // then the click loop on a thread of its own. `flags` is the copy read at start.
  void trayReady(appSettings flags, const Scope& loop);

  // First-run login item set-up: switches the login item on once by itself.
  void setupLogin(MenuItem& box, const std::string& dir, appSettings& flags);

  // Status line and tooltip from a fresh status.
  void refresh();

  // The once-only quit guard shared by the Quit entry and the signal watcher.
  void requestQuit();

 private:
  void clickLoop(const Scope& loop);
  void toggleLogin();
  void showAlert(const std::string& title, const std::string& message);

  TrayHost& host_;
  TrayBridge bridge_;
  std::string pageURL_;
  TrayDeps deps_;
  std::atomic<bool> quitAsked_{false};

  struct Menu {
    std::shared_ptr<MenuItem> status, settings, updates, login, version, quit;
  } menu_;
  std::thread clickTask_;
};

// Waits for SIGINT or SIGTERM on a thread of its own and calls `onSignal` for the first one. The
// signals are kept blocked on that thread (and, by the program's start-up, on every other), so
// neither ends the process by itself: later ones stay pending and are absorbed. Destroying the
// watcher ends its thread if no signal came.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> onSignal);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// runTray over any host: reads the flags, watches for signals, runs the loop (the exit callback
// stops the bridge), and stops the bridge with 5 s of grace when the loop has returned.
int runTrayOn(TrayHost& host, const TrayBridge& bridge, const std::string& pageURL,
              const TrayDeps& deps);

// runTrayOn over the program's menu-bar host (Qt); defined only when the program has one.
int runTray(const TrayBridge& bridge, const std::string& pageURL);

// runTray when the program has a menu-bar host, else null (menu-bar mode then runs as headless).
using TrayMain = int (*)(const TrayBridge& bridge, const std::string& pageURL);
TrayMain trayMain();

}  // namespace belvane
