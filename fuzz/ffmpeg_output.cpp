// libFuzzer entry for the readers of ffmpeg's listing and probe; the check is in ffmpeg_check.h,
// shared with the regression test.
#include <cstddef>
#include <cstdint>

#include "ffmpeg_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  belvane::fuzz::require(belvane::fuzz::checkFfmpegOutput({data, size}));
  return 0;
}
