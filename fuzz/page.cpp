// libFuzzer entry for the settings page's rendering; the check is in page_check.h, shared with the
// regression test.
#include <cstddef>
#include <cstdint>

#include "page_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkPage({data, size}));
  return 0;
}
