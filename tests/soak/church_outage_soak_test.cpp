// The church service down for 60 s under a paired program with three live feeds: the status shows
// the failure as lastError, the feeds stay live on the same captures throughout, and the first
// heartbeat after the service is back clears the error.
#include <gtest/gtest.h>

#include <map>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::secondsBetween;
using soak::waitUntil;

// The outage is sampled from outside through the status. Problems inside the loop are counted
// instead of asserted, so one bad sample doesn't end the run and the final figures cover the whole
// minute.
TEST(ChurchServiceDown, SixtySecondsShowLastErrorWhileTheFeedsStayAndTheNextHeartbeatClearsIt) {
  soak::Watchdog watchdog(300s);
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();
  auto first = ChurchRig::status();
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->value("lastHeartbeat", "").empty());
  ASSERT_FALSE(first->contains("lastError"));

  // The capture process ids from before the outage are the baseline: a changed id later means a
  // feed was restarted, even if the status showed it live at every sample.
  std::map<std::string, pid_t> captures;
  for (const auto& f : rig.feeds()) captures[f.room] = rig.capturePid(f.channel);

  rig.stopService();
  const auto down = Clock::now();
  std::optional<Clock::time_point> errorAt;
  std::string shown;
  int samples = 0, disturbed = 0, unpublished = 0;
  auto lastPublishCheck = Clock::now();
  while (Clock::now() < down + 60s) {
    auto st = ChurchRig::status();
    ++samples;
    if (!st) {
      ++disturbed;
    } else {
      // Only the first sighting is kept, so errorAt measures how long the error took to appear and
      // shown holds its first wording.
      if (!errorAt && st->contains("lastError")) {
        errorAt = Clock::now();
        shown = st->value("lastError", "");
      }
      bool same = true;
      for (const auto& f : rig.feeds())
        same = same && rig.capturePid(f.channel) == captures[f.room];
      // A sample counts once as disturbed, whichever of the three conditions failed; a status that
      // can't be read counts too.
      if (!ChurchRig::allLive(*st, rig.feeds().size()) || !same || !st->value("paired", false)) {
        ++disturbed;
      }
    }
    // The media server is asked only about every 5 s, while the status is read up to four times a
    // second.
    if (Clock::now() - lastPublishCheck > 5s) {
      lastPublishCheck = Clock::now();
      if (!rig.allPublished()) ++unpublished;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(errorAt) << "no lastError in 60 s without the service";
  // The stand-in service is gone, so its port refuses connections.
  const std::string server =
      rig.initialConfig().Quoril.substr(rig.initialConfig().Quoril.find("//") + 2);
  EXPECT_EQ(shown, "Can't reach Quoril: " + server + " refused the connection.");
  EXPECT_EQ(disturbed, 0) << "of " << samples << " samples, the feeds were not all live";
  EXPECT_EQ(unpublished, 0) << "a track was missing on the media server";

  ASSERT_TRUE(rig.startService().ok());
  const auto up = Clock::now();
  // A status that can't be read doesn't count as cleared, so the wait goes on.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto st = ChurchRig::status();
        return st && !st->contains("lastError");
      },
      35s, 100ms))
      << "lastError stayed after the service came back: " << ChurchRig::statusText();
  const auto cleared = Clock::now();
  auto after = ChurchRig::status();
  ASSERT_TRUE(after.ok());
  // A changed lastHeartbeat shows that a new heartbeat got through, not merely that the error was
  // dropped.
  EXPECT_NE(after->value("lastHeartbeat", ""), first->value("lastHeartbeat", ""));
  EXPECT_TRUE(ChurchRig::allLive(*after, rig.feeds().size()));
  const auto answered = rig.heartbeats();
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back().value("status", 0), 200);
  // Checked again here because the sampling loop ended before the service returned, and a restart
  // during the recovery would otherwise go unseen.
  for (const auto& f : rig.feeds()) {
    EXPECT_EQ(rig.capturePid(f.channel), captures[f.room]) << f.label << " was restarted";
  }

  std::printf(
      "church service down 60 s: lastError %.1f s after it went (\"%s\"); feeds live in "
      "%d of %d samples; cleared %.1f s after it was back\n",
      secondsBetween(down, *errorAt), shown.c_str(), samples - disturbed, samples,
      secondsBetween(up, cleared));
}

}  // namespace
}  // namespace belvane
