// The one-line status shown at the top of the menu and as the icon's tooltip.
#pragma once

#include <string>

#include "bridge/bridge.h"

namespace belvane {

// Uses only Paired, LastError, ServerRunning, ServerError, Church and each feed's Live flag.
std::string statusLabel(const Status& s);

}  // namespace belvane
