// The one seam to the operating system. CMake builds platform_linux.cpp or platform_darwin.mm.
#pragma once

#include <string>

#include "core/result.h"

namespace belvane {

// The program's path as the system started it, made absolute against the start-up working
// directory; links are not resolved. Empty when unknown.
std::string ownPath();
// ownPath with every symbolic link resolved (ownPath itself when that fails); empty when unknown.
std::string exePath();
// Beside the executable, its ../Resources, the search path, /opt/homebrew/bin, /usr/local/bin.
std::string findTool(const std::string& name);

// The user's configuration directory ($HOME/Library/Application Support on macOS; on Linux
// $XDG_CONFIG_HOME, else $HOME/.config); empty when it cannot be determined.
std::string userConfigDir();

// A modal informational message box; returns once dismissed. Failures are dropped.
void alert(const std::string& title, const std::string& message);
// Opens an address in the browser without waiting. Failures are dropped.
void openURL(const std::string& url);

// Login item (the application's own registration). Status values follow SMAppService:
// 0 not registered, 1 enabled, 2 requires approval, 3 not found.
Result<void> loginItemSet(bool on);
int loginItemStatus();
void openLoginItems();

}  // namespace belvane
