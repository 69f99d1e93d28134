// libFuzzer entry for the settings server's guard; the check is in guard_check.h, shared with the
// regression test.
#include <cstddef>
#include <cstdint>

#include "guard_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkGuard({data, size}));
  return 0;
}
