// The program's entry point and life cycle.
#pragma once

namespace belvane {

// Parses the command line, opens the settings, claims the settings address and runs the bridge
// headless or in the menu bar; returns the exit status.
int appMain(int argc, char** argv);

}  // namespace belvane
