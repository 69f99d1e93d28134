/*
 * Checks the text that statusLabel derives from a Status. A table of hand-built cases fixes which
 * condition wins when several hold at once, and a second test fixes the exact UTF-8 bytes of the
 * separator and the ellipsis.
 */
#include "tray/status.h"

#include <gtest/gtest.h>

namespace belvane {
namespace {

// Idle feeds come first, so feeds(1, 2) puts its one live feed last and a count has to go through
// the whole list to find it.
std::vector<FeedStatus> feeds(int live, int idle) {
  std::vector<FeedStatus> out;
  for (int i = 0; i < idle; ++i) out.push_back({"idle " + std::to_string(i), "r", false, "x"});
  for (int i = 0; i < live; ++i) out.push_back({"live " + std::to_string(i), "r", true, ""});
  return out;
}

TEST(StatusLabel, FirstRuleThatAppliesGivesTheLabel) {
  struct Case {
    const char* name;
    Status s;
    std::string label;
  };
  auto make = [](bool paired, std::string lastError, bool running, std::string serverError,
                 std::string church, std::vector<FeedStatus> f) {
    Status s;
    s.Paired = paired;
    s.LastError = std::move(lastError);
    s.ServerRunning = running;
    s.ServerError = std::move(serverError);
    s.Church = std::move(church);
    s.Feeds = std::move(f);
    return s;
  };
  // The rows set rival conditions on purpose: the first has an error, a running server and two
  // live feeds, yet the missing pairing alone decides its label.
  const Case cases[] = {
      {"unpaired wins over everything", make(false, "boom", true, "down", "Grace", feeds(2, 0)),
       "not paired with a church yet"},
      {"heartbeat error wins over live feeds", make(true, "boom", true, "", "Grace", feeds(3, 0)),
       "can't reach Quoril"},
      {"ready", make(true, "", true, "", "Grace", feeds(0, 2)), "Grace · ready"},
      {"one live", make(true, "", true, "", "Grace", feeds(1, 2)), "Grace · 1 feed live"},
      {"two live", make(true, "", true, "", "Grace", feeds(2, 1)), "Grace · 2 feeds live"},
      {"three live", make(true, "", true, "", "Grace", feeds(3, 0)), "Grace · 3 feeds live"},
      {"running beats a stale server error", make(true, "", true, "old", "Grace", {}),
       "Grace · ready"},
      {"empty church name", make(true, "", true, "", "", feeds(1, 0)), " · 1 feed live"},
      {"percent in the name stays", make(true, "", true, "", "100% & <b>", feeds(2, 0)),
       "100% & <b> · 2 feeds live"},
      {"server stopped", make(true, "", false, "exit status 1", "Grace", feeds(1, 0)),
       "audio server stopped"},
      {"starting", make(true, "", false, "", "Grace", feeds(1, 0)), "starting…"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLabel(c.s), c.label) << c.name;
}

TEST(StatusLabel, MiddleDotIsOneCharacterWithASpaceEachSide) {
  Status s;
  s.Paired = true;
  s.ServerRunning = true;
  s.Church = "C";
  // The space after \xB7 also ends the hex escape, which would otherwise take in following hex
  // digits.
  EXPECT_EQ(statusLabel(s), "C \xC2\xB7 ready");
  // The church name is still set here but has no place in this label.
  s.ServerRunning = false;
  EXPECT_EQ(statusLabel(s), "starting\xE2\x80\xA6");
}

}  // namespace
}  // namespace belvane
