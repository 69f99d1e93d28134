// libFuzzer entry for form decoding, query escaping and URL parsing; the check is in form_check.h,
// shared with the regression test.
#include <cstddef>
#include <cstdint>

#include "form_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkForm({data, size}));
  return 0;
}
