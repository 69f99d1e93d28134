// libFuzzer entry for readOpus over a pipe; the check is in ogg_check.h, shared with the regression
// test.
#include <cstddef>
#include <cstdint>

#include "ogg_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkOgg({data, size}));
  return 0;
}
