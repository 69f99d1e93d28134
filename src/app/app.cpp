/*
 * Takes the process from its command line to its exit status, acquiring one thing at a time: the
 * page template, the settings store, the listening address, and only then the running tasks.
 * Ownership of the store and listener moves into the record that start returns. The tray or a stop
 * signal ends that record's work, and retireRunning disposes of it. Failed start-up checks return
 * before start, so they have no tasks to stop.
 */
#include "app/app.h"

#include <iostream>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "core/signals.h"
#include "platform/platform.h"
#include "web/web.h"

namespace belvane {

int appMain(int argc, char** argv, TrayRunner tray) {
  // Before any thread exists, so that every thread inherits the mask.
  blockStopSignals();
  // The settings page's template is part of the program: a broken one ends it before anything.
  if (auto page = PreparePage(); !page) {
    logLine(page.error().message());
    return 1;
  }

  std::string dir = defaultDir();
  std::string listen = "127.0.0.1:4457";
  bool noTray = false;
  FlagSet flags(argc > 0 ? argv[0] : "belvane");
  flags.stringFlag("data", &dir, "where Belvane keeps its settings");
  flags.stringFlag("listen", &listen, "the settings page (this computer only)");
  flags.boolFlag("no-tray", &noTray, "run without the menu bar / system tray icon (for testing)");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.parse(args, std::cerr)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      return 0;
    case FlagSet::Outcome::Error:
      return 2;
  }
  const bool menuBar = !noTray;
  const std::string pageURL = "http://" + listen + "/";

  auto store = Store::OpenStore(dir);
  if (!store) {
    if (menuBar) {
      alert("Belvane couldn't start",
            "It couldn't keep its settings in " + dir + ": " + store.error().message());
    }
    logLine(store.error().message());
    return 1;
  }

  auto listener = WebListener::Listen(listen);
  if (!listener) {
    if (!menuBar) {
      logf("another comms bridge is already running (%v)", listener.error());
      return 0;
    }
    // A failed listen can't tell a second copy from an unrelated program, so the address is asked
    // for its status. Only a recognised copy gets its page opened and exit status 0.
    if (runningAt(listen)) {
      alert("Belvane is already running",
            "Look for its icon in the menu bar (top right of the screen). Its settings open in "
            "your web browser now.");
      openURL(pageURL);
      return 0;
    }
    alert("Belvane couldn't start",
          "Another program on this computer is using port 4457. Restart the computer and try "
          "again.");
    return 1;
  }

  auto r = start(std::move(store).value(), dir, std::move(listener).value());
  int status = 0;
  if (menuBar && tray) {
    // The tray runner stops the bridge before it returns, so Stop is called only in the other
    // branch.
    status = tray(*r, pageURL);
  } else {
    waitStopSignal();
    r->Stop(kStopGrace);
  }
  retireRunning(std::move(r));
  return status;
}

}  // namespace belvane
