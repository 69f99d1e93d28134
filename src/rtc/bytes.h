// Big-endian (network order) fields of the packets the lean media path writes.
//
// Threads: plain functions, callable anywhere.
#pragma once

#include <cstdint>

namespace belvane::rtc {

inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace belvane::rtc
