// The media server killed 20 times under a paired program with three live feeds: each time the
// program runs it again 3 s after it ended, and the feeds are live again within 5 s of the new
// server answering. At the end a real subscriber still hears the right tone.
#include <gtest/gtest.h>

#include <algorithm>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::secondsBetween;
using soak::waitUntil;

constexpr int kKills = 20;

TEST(MediaServerKilled, TwentyTimesRunsAgainAndTheFeedsComeBack) {
  soak::Watchdog watchdog(400s);
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();

  int restarts = 0;
  double worstGap = 0, worstStart = 0, worstLive = 0;
  int leftovers = 0;
  for (int i = 1; i <= kKills; ++i) {
    const pid_t old = rig.mediaServerPid();
    ASSERT_GT(old, 0) << "kill " << i << ": no livekit-server under the program";
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    const auto killed = Clock::now();

    pid_t fresh = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
          fresh = rig.mediaServerPid();
          return fresh > 0 && fresh != old;
        },
        10s, 10ms))
        << "kill " << i << ": the media server was not started again; log:\n"
        << rig.log();
    const auto running = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return rig.mediaServerAnswers(); }, 15s, 20ms))
        << "kill " << i << ": the new media server never answered";
    const auto answering = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 15s, 50ms))
        << "kill " << i << ": the feeds were not live again; status: " << ChurchRig::statusText();
    const auto live = Clock::now();
    ++restarts;

    const double gap = secondsBetween(killed, running);
    const double start = secondsBetween(running, answering);
    const double again = secondsBetween(answering, live);
    std::printf(
        "kill %2d: running again after %.2f s, answering %.2f s later, feeds live %.2f s "
        "after that\n",
        i, gap, start, again);
    // 3 s after it ended; the slack covers noticing the end on a loaded machine.
    EXPECT_GE(gap, 2.9) << "kill " << i << ": restarted without the pause";
    EXPECT_LE(gap, 3.5) << "kill " << i;
    EXPECT_LE(again, 5.5) << "kill " << i;
    worstGap = std::max(worstGap, gap);
    worstStart = std::max(worstStart, start);
    worstLive = std::max(worstLive, again);

    // One server and one capture per feed: nothing of the old run left behind.
    const auto servers = soak::processesIn(rig.nsInode(), "livekit-server");
    const auto captures = rig.settledCaptures();
    EXPECT_EQ(servers.size(), 1u) << "kill " << i;
    EXPECT_EQ(captures.size(), rig.feeds().size()) << "kill " << i;
    leftovers +=
        std::max(0, static_cast<int>(servers.size()) - 1) +
        std::max(0, static_cast<int>(captures.size()) - static_cast<int>(rig.feeds().size()));
  }

  // The feed on channel 3 still carries 600 Hz, without holes, to a real listener.
  Json heard = rig.listen(rig.feeds()[1], 4);
  EXPECT_EQ(heard.value("event", ""), "summary") << heard.dump();
  EXPECT_NEAR(heard.value("dominantHz", 0), 600, 10) << heard.dump();
  EXPECT_LE(heard.value("maxSilentMs", 1000), 100) << heard.dump();

  std::printf(
      "media server kills: %d, restarts seen: %d; worst: running again %.2f s after the "
      "kill, start %.2f s, feeds live %.2f s after it answered; leftovers: %d\n",
      kKills, restarts, worstGap, worstStart, worstLive, leftovers);
  EXPECT_EQ(restarts, kKills);
  EXPECT_TRUE(rig.stopProgram()) << "the program did not stop on SIGTERM";
  EXPECT_TRUE(soak::processesIn(rig.nsInode(), "livekit-server").empty());
  EXPECT_TRUE(rig.captures().empty());
}

}  // namespace
}  // namespace belvane
