// libFuzzer entry for the settings server's paths and redirects; the check is in path_check.h,
// shared with the regression test.
#include <cstddef>
#include <cstdint>

#include "path_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkPath({data, size}));
  return 0;
}
