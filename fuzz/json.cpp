// libFuzzer entry for the lenient JSON reader and the writer; the check is in json_check.h, shared
// with the regression test.
#include <cstddef>
#include <cstdint>

#include "json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkJson({data, size}));
  return 0;
}
