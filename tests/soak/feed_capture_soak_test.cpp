// One feed's ffmpeg killed under a paired program with three live feeds, once for each feed: that
// feed alone shows the error and is live again about 5 s later; the other two never flinch.
#include <gtest/gtest.h>

#include <map>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::secondsBetween;
using soak::waitUntil;

TEST(FeedCaptureKilled, OnlyThatFeedShowsTheErrorAndIsLiveAgainAboutFiveSecondsLater) {
  soak::Watchdog watchdog(180s);
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();

  double worst = 0;
  int leftovers = 0;
  for (const auto& victim : rig.feeds()) {
    // Taken afresh for each victim, because the round before replaced one of the captures.
    std::map<std::string, pid_t> before;
    for (const auto& f : rig.feeds()) {
      before[f.room] = rig.capturePid(f.channel);
      // This must hold before the kill below: kill() with 0 would signal the test's own process
      // group, and with -1 every process it may signal.
      ASSERT_GT(before[f.room], 0) << "no capture of channel " << f.channel;
    }
    ASSERT_EQ(::kill(before[victim.room], SIGKILL), 0);
    const auto killed = Clock::now();

    // Watched every 50 ms until the feed is back: the others stay live with the same capture.
    std::string shown;
    std::optional<Clock::time_point> failedAt, liveAt;
    int othersDisturbed = 0;
    // The result is not used: the two asserts after it tell whether the error or the recovery was
    // missing.
    waitUntil(
        [&] {
          auto st = ChurchRig::status();
          if (!st) return false;
          for (const auto& f : rig.feeds()) {
            const Json* row = ChurchRig::row(*st, f.room);
            if (f.room == victim.room) {
              if (row == nullptr) continue;
              // The default of true keeps a row without a live field from passing as a failure;
              // the recovery check below defaults to false for the same reason.
              if (!failedAt && !row->value("live", true) && row->contains("error")) {
                failedAt = Clock::now();
                shown = row->value("error", "");
              }
              // Recovery counts only after the error was seen, since the status may still show the
              // feed live just after the kill.
              if (failedAt && row->value("live", false) && !row->contains("error")) {
                liveAt = Clock::now();
              }
            } else if (row == nullptr || !row->value("live", false) || row->contains("error") ||
                       rig.capturePid(f.channel) != before[f.room]) {
              // Counted per feed and poll. Comparing the process id also catches a restart that
              // the status never showed.
              ++othersDisturbed;
            }
          }
          return liveAt.has_value();
        },
        20s);
    ASSERT_TRUE(failedAt) << victim.label << ": the error was never shown; status "
                          << ChurchRig::statusText();
    ASSERT_TRUE(liveAt) << victim.label << ": not live again; status " << ChurchRig::statusText();
    const double toError = secondsBetween(killed, *failedAt);
    const double toLive = secondsBetween(*failedAt, *liveAt);
    std::printf("%s: error %.2f s after the kill (\"%s\"), live again %.2f s later\n",
                victim.label.c_str(), toError, shown.c_str(), toLive);
    EXPECT_FALSE(shown.empty());
    EXPECT_LE(toError, 2.0) << victim.label;
    // The limit is below 5 s because the clock starts when a poll sees the error: seen 0.3 s late,
    // a 5 s pause measures as 4.7 s.
    EXPECT_GE(toLive, 4.5) << victim.label << ": tried again before the 5 s pause";
    EXPECT_LE(toLive, 7.0) << victim.label;
    EXPECT_EQ(othersDisturbed, 0) << "another feed was touched when " << victim.label << " failed";
    // The status is the program's own word; this also waits for the feed to be back on the media
    // server.
    EXPECT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 3s))
        << victim.label << " is not on the media server again";
    EXPECT_TRUE(rig.logHas("feed " + victim.label + ": "))
        << "no log line for the failure of " << victim.label;
    const auto captures = rig.settledCaptures();
    EXPECT_EQ(captures.size(), rig.feeds().size());
    // Only a surplus is added: four captures for three feeds add 1, while two add 0 and so can't
    // cancel a leftover from another round.
    leftovers +=
        std::max(0, static_cast<int>(captures.size()) - static_cast<int>(rig.feeds().size()));
    worst = std::max(worst, toLive);
  }
  std::printf("captures killed: %zu; worst: live again %.2f s after the error; leftovers: %d\n",
              rig.feeds().size(), worst, leftovers);

  // The recovered feed on channel 5 carries 1000 Hz to a real listener.
  Json heard = rig.listen(rig.feeds()[2], 3);
  // A missing dominantHz reads as 0 and fails; 990 to 1010 Hz passes.
  EXPECT_NEAR(heard.value("dominantHz", 0), 1000, 10) << heard.dump();
}

}  // namespace
}  // namespace belvane
