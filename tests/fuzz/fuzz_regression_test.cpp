// Replays every fuzzer's seed corpus and every crashing input kept under fuzz/regressions
// through the same checks the fuzzers run (fuzz/*_check.h): each must pass without a crash and
// keep its target's properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/targets.h"

namespace belvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndKeptCrashesKeepTheProperties) {
  const Target& target = GetParam();
  const fs::path root = fs::path(BELVANE_SOURCE_DIR) / "fuzz";
  std::size_t replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const fs::path& file : filesUnder(root / kind / target.name)) {
      SCOPED_TRACE(file.string());
      const std::vector<std::uint8_t> data = contents(file);
      EXPECT_EQ(target.check({data.data(), data.size()}), "");
      ++replayed;
    }
  }
  // The seed corpus is checked in: an empty run means the files went missing.
  EXPECT_GT(replayed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace belvane::fuzz
