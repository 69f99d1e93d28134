// libFuzzer entry for the settings server's request reader; the check is in request_check.h,
// shared with the regression test.
#include <cstddef>
#include <cstdint>

#include "request_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkRequest({data, size}));
  return 0;
}
