// The program's entry point and life cycle.
#pragma once

#include <functional>
#include <string>

#include "app/running.h"

namespace belvane {

// The menu-bar app: receives the main thread with the started bridge and the settings page URL,
// and returns when its loop has ended and the bridge has been stopped. The entry point hands the
// tray's runTray in here.
using TrayRunner = std::function<int(running& r, const std::string& pageURL)>;

// Parses the command line, opens the settings, claims the settings address and runs the bridge
// headless or, when `tray` is given, in the menu bar; returns the exit status. Without a tray the
// menu-bar mode makes its start-up checks and then waits for a signal as headless does.
int appMain(int argc, char** argv, TrayRunner tray);

}  // namespace belvane
