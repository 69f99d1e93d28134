// The portable halves of the platform calls, kept apart so that they are built and tested on
// every system; platform.h is what the rest of the program uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace belvane {

// The path by which the system started the program, as given (maybe relative); none when the
// system does not tell. Implemented per platform.
std::optional<std::string> startedPath();

// The working directory the process had when it started; none when it was not available.
const std::optional<std::string>& startupDir();

// The own path from the started path: absolute paths as they are, relative ones put under the
// start-up directory (a leading "./" dropped); empty when either is missing.
std::string ownPathFrom(const std::optional<std::string>& started,
                        const std::optional<std::string>& startDir);

// findTool with its inputs spelled out: the own path (may be empty), the search path (null when
// PATH is unset) and the fixed install directories tried last, in order.
std::string findToolIn(const std::string& own, const std::string& name, const char* searchPath,
                       const std::vector<std::string>& fixedDirs);

// The fixed install directories of package managers that a program started from the menu bar or
// at login does not have on its search path.
const std::vector<std::string>& toolFixedDirs();

// Runs the program `tool`, found on the search path, with `args` and waits for it to end; its
// output goes nowhere and its outcome is dropped. False only when the search finds no such program.
bool runToolAndWait(const std::string& tool, std::vector<std::string> args);
// Starts the program `tool`, found on the search path, with `args` without waiting (it does not
// end with this program); a failure to start is dropped. False only when no such program is found.
bool startTool(const std::string& tool, std::vector<std::string> args);

// The AppleScript statement that shows an informational alert; backslashes and double quotes in
// both texts are escaped for the statement's string literals.
std::string appleScriptAlert(const std::string& title, const std::string& message);

}  // namespace belvane

namespace belvane {

// The XDG autostart entry that stands in for the login item on Linux desktops: it starts the
// executable at `exe` when the user logs in. Empty when the path cannot be written in an entry
// (a line break in it).
std::string autostartEntry(const std::string& exe);

}  // namespace belvane
