/*
 * Ties the menu to the running bridge. runTrayOn builds the app and the signal watcher, then runs
 * the host, whose ready callback fills the menu and starts the click loop as its last step. From
 * then on the click loop handles choices and periodic refreshes on one thread. The Quit entry and
 * a stop signal both end in requestQuit, which makes the host's loop end, and the bridge is
 * stopped after that.
 */
#include "tray/tray.h"

#include <pthread.h>
#include <signal.h>

#include "core/build_config.h"
#include "core/signals.h"
#include "platform/platform.h"
#include "tray/icon.h"
#include "tray/status.h"
#include "tray/update.h"

namespace belvane {

TrayDeps TrayDeps::system() {
  return TrayDeps{
      .alert = [](const std::string& title,
                  const std::string& message) { belvane::alert(title, message); },
      .openURL = [](const std::string& url) { belvane::openURL(url); },
      .login = LoginSystem::platform(),
      .checkForUpdates = [] { belvane::checkForUpdates(); },
      // Detached: an alert waits for a person, and quitting must not wait for that; the task holds
      // only copies, so it may outlive the menu (docs/THREADS.md).
      .spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
  };
}

TrayApp::TrayApp(TrayHost& host, TrayBridge bridge, std::string pageURL, TrayDeps deps)
    : host_(host),
      bridge_(std::move(bridge)),
      pageURL_(std::move(pageURL)),
      deps_(std::move(deps)) {}

TrayApp::~TrayApp() {
  // Not joinable when the host returned without calling trayReady, for instance when there was no
  // display.
  if (clickTask_.joinable()) clickTask_.join();
}

void TrayApp::trayReady(appSettings flags, const Scope& loop) {
  host_.setTemplateIcon(trayIconPng());
  host_.setTooltip("Belvane");

  menu_.status = host_.addItem("Belvane: starting…", "");
  menu_.status->disabled = true;
  host_.update(*menu_.status);
  menu_.settings =
      host_.addItem("Open Varer Settings…",
                    "Pair with your church, choose the Dante Virtual Soundcard, see what's live");
  menu_.updates =
      host_.addItem("Check for Updates…", "Looks for a newer Belvane on " + downloadSite());
  host_.addSeparator();
  menu_.login = host_.addCheckbox("Open at Login", "", deps_.login.status() == kLoginItemEnabled);
  host_.addSeparator();
  menu_.version = host_.addItem(std::string("Version ") + BELVANE_VERSION, "");
  menu_.version->disabled = true;
  host_.update(*menu_.version);
  menu_.quit = host_.addItem("Quit Belvane", "");

  // Takes flags by reference, so the save further down also writes the LoginSetUp value set in
  // there.
  setupLogin(*menu_.login, bridge_.dir, flags);
  refresh();

  // An installation that is already paired gets no welcome page, and its Welcomed flag stays
  // unset.
  if (!flags.Welcomed && !bridge_.status().Paired) {
    deps_.openURL(pageURL_);
    flags.Welcomed = true;
    saveAppSettings(bridge_.dir, flags);
  }

  // Started last, because the click loop reads the menu_ handles without a lock. The scope is
  // captured by copy, so the thread doesn't depend on the caller's reference.
  clickTask_ = std::thread([this, loop] { clickLoop(loop); });
}

void TrayApp::setupLogin(MenuItem& box, const std::string& dir, appSettings& flags) {
  std::string blocked = autostartBlocked(deps_.login);
  if (!blocked.empty()) {
    showAlert("Belvane is running from the download", blocked);
    // Returns before LoginSetUp is set, so the set-up is tried again at the next start, perhaps
    // from another folder.
    return;
  }
  if (flags.LoginSetUp) return;
  // A failure stays quiet: when approval is needed, System Settings is already open.
  if (setAutostart(true, deps_.login)) {
    box.checked = true;
    host_.update(box);
  }
  // Set after a failure too, so the program tries to switch the item on by itself only once and
  // later leaves the choice to the user.
  flags.LoginSetUp = true;
  saveAppSettings(dir, flags);
}

void TrayApp::refresh() {
  const std::string title = "Belvane: " + statusLabel(bridge_.status());
  menu_.status->title = title;
  host_.update(*menu_.status);
  host_.setTooltip(title);
}

void TrayApp::requestQuit() {
  // exchange returns the old value, so when Quit and a signal come together only the first caller
  // reaches the host.
  if (!quitAsked_.exchange(true)) host_.quit();
}

void TrayApp::clickLoop(const Scope& loop) {
  // Local to the loop: each return cancels and joins the ticker's thread.
  Ticker ticker(deps_.refreshPeriod);
  // The enumerators must keep the order of sources, as waitAny returns a position in that list: a
  // click on the third entry gives 2, which is Updates. Cancellation gives -1 and falls to
  // default.
  enum Source { Quit, Login, Updates, Settings, Tick };
  const std::vector<ClickQueue*> sources = {&menu_.quit->clicks, &menu_.login->clicks,
                                            &menu_.updates->clicks, &menu_.settings->clicks,
                                            &ticker.ticks()};
  for (;;) {
    switch (waitAny(sources, loop)) {
      case Quit:
        requestQuit();
        return;
      case Login:
        toggleLogin();
        break;
      case Updates:
        // Runs on a thread of its own, so a slow download or an open alert doesn't hold up Quit or
        // the refreshes.
        deps_.spawn(deps_.checkForUpdates);
        break;
      case Settings:
        deps_.openURL(pageURL_);
        break;
      case Tick:
        refresh();
        break;
      default:  // the loop has ended
        return;
    }
  }
}

void TrayApp::toggleLogin() {
  // The field still holds the state before the click, since the host doesn't change it; the wish
  // is therefore its opposite. It is flipped only after setAutostart succeeds, so a failure leaves
  // the mark as it was.
  const bool checked = menu_.login->checked;
  const std::string blocked = autostartBlocked(deps_.login);
  // Switching off is always attempted; only switching on is blocked.
  if (!checked && !blocked.empty()) {
    showAlert("Can't start by itself yet", blocked);
    return;
  }
  auto changed = setAutostart(!checked, deps_.login);
  if (!changed) {
    showAlert("Couldn't change the setting", changed.error().message());
    return;
  }
  menu_.login->checked = !checked;
  host_.update(*menu_.login);
}

void TrayApp::showAlert(const std::string& title, const std::string& message) {
  deps_.spawn([show = deps_.alert, title, message] { show(title, message); });
}

SignalWatcher::SignalWatcher(std::function<void()> onSignal) {
  // The new thread starts with the signals blocked, so a wake-up sent to it can never be taken
  // by the default action.
  sigset_t set = stopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    sigset_t waitSet = stopSignals();
    int sig = 0;
    // A nonzero result is an error and not a signal, so the wait starts again.
    while (sigwait(&waitSet, &sig) != 0) {
    }
    if (!stopping_) onSignal();
    ended_ = true;
  });
  // Gives the calling thread its earlier mask back; the new thread keeps the blocked one it
  // inherited.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SignalWatcher::~SignalWatcher() {
  // Must come before the signal below, so that the thread wakes, sees the flag and skips onSignal.
  stopping_ = true;
  if (!ended_) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

int runTrayOn(TrayHost& host, const TrayBridge& bridge, const std::string& pageURL,
              const TrayDeps& deps) {
  appSettings flags = loadAppSettings(bridge.dir);
  TrayApp app(host, bridge, pageURL, deps);
  // Declared after app and so destroyed before it: the watcher's thread is joined while app still
  // exists for its callback.
  SignalWatcher watcher([&app] { app.requestQuit(); });
  host.run([&app, flags](const Scope& loop) { app.trayReady(flags, loop); },
           [&bridge] { bridge.stop(kStopGrace); });
  // Covers a host that returns without calling the exit callback; after a normal exit this is the
  // second call.
  bridge.stop(kStopGrace);
  return 0;
}

TrayMain trayMain() {
#ifdef BELVANE_HAVE_QT
  return &runTray;
#else
  return nullptr;
#endif
}

}  // namespace belvane
