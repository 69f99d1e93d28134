// Every fuzz check by name: the name of its fuzzer (fuzz_<name>), of its seed corpus
// (corpus/<name>) and of its kept crashing inputs (regressions/<name>).
#pragma once

#include <string>

#include "common.h"
#include "ffmpeg_check.h"
#include "form_check.h"
#include "guard_check.h"
#include "json_check.h"
#include "ogg_check.h"
#include "page_check.h"
#include "path_check.h"
#include "request_check.h"

namespace belvane::fuzz {

struct Target {
  const char* name;
  std::string (*check)(Input);
};

inline constexpr Target kTargets[] = {
    {"ogg", checkOgg},     {"json", checkJson}, {"ffmpeg_output", checkFfmpegOutput},
    {"guard", checkGuard}, {"form", checkForm}, {"request", checkRequest},
    {"path", checkPath},   {"page", checkPage},
};

}  // namespace belvane::fuzz
