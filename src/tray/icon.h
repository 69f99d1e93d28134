// The menu-bar icon's PNG, kept inside the program.
#pragma once

#include <cstdint>
#include <span>

namespace belvane {

std::span<const std::uint8_t> trayIconPng();

}  // namespace belvane
