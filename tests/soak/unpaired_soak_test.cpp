// The church service answers a heartbeat with 401 under a paired program with three live feeds:
// every feed stops (rows, captures and tracks), the pairing is cleared from comms.json with the
// reason shown, no heartbeat follows, and pairing again through the settings page brings the
// feeds back.
#include <gtest/gtest.h>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::postForm;
using soak::secondsBetween;
using soak::waitUntil;

TEST(ChurchServiceForgetsTheBridge, A401StopsEveryFeedAndClearsThePairing) {
  soak::Watchdog watchdog(180s);
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();

  ASSERT_EQ(rig.settledCaptures().size(), rig.feeds().size());

  ASSERT_TRUE(rig.service().control("POST", "/control/forget", "{}").ok());
  // Saving the input choice asks for a heartbeat at once.
  auto saved = postForm("/device", "device=Dante+Virtual+Soundcard");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->location, "/?msg=Saved.");
  const auto asked = Clock::now();

  ASSERT_TRUE(waitUntil(
      [&] {
        auto st = ChurchRig::status();
        return st && !st->value("paired", true) && st->value("feeds", Json()).empty();
      },
      10s))
      << ChurchRig::statusText();
  const auto stopped = Clock::now();
  const bool capturesGone = waitUntil([&] { return rig.captures().empty(); }, 5s);
  const auto gone = Clock::now();
  bool tracksGone = waitUntil(
      [&] {
        for (const auto& f : rig.feeds()) {
          auto ps = rig.participants(f.room);
          if (!ps || !ps->empty()) return false;
        }
        return true;
      },
      5s);
  EXPECT_TRUE(capturesGone) << rig.captures().size() << " ffmpeg still running";
  EXPECT_TRUE(tracksGone) << "the bridge is still in a room";

  auto st = ChurchRig::status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->value("lastError", ""),
            "Quoril no longer knows this bridge. Pair it again from Varer setup.");
  EXPECT_EQ(st->value("church", "x"), "");
  const auto answered = rig.heartbeats();
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back().value("status", 0), 401);

  // The file keeps everything but the pairing.
  Config file;
  ASSERT_TRUE(decodeConfig(soak::readText(rig.commsPath()), file));
  const Config& was = rig.initialConfig();
  EXPECT_EQ(file.Token, "");
  EXPECT_EQ(file.Church, "");
  EXPECT_EQ(file.APIKey, was.APIKey);
  EXPECT_EQ(file.APISecret, was.APISecret);
  EXPECT_EQ(file.Quoril, was.Quoril);
  EXPECT_EQ(file.Device, was.Device);

  // The media server is not the pairing's: it runs on.
  EXPECT_TRUE(rig.mediaServerAnswers());
  // Unpaired, a nudge sends nothing.
  ASSERT_TRUE(postForm("/device", "device=Dante+Virtual+Soundcard").ok());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rig.heartbeats().size(), answered.size()) << "a heartbeat went out unpaired";

  std::printf(
      "401: every feed stopped %.2f s after the heartbeat was asked for, captures gone "
      "%.2f s after that; leftovers: %zu ffmpeg; pairing cleared\n",
      secondsBetween(asked, stopped), secondsBetween(stopped, gone), rig.captures().size());

  // Pairing again through the page brings the plan back.
  auto paired = postForm("/pair", "code=" + rig.code());
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  EXPECT_EQ(paired->location, "/?msg=Paired.");
  EXPECT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 20s)) << ChurchRig::statusText();
}

}  // namespace
}  // namespace belvane
