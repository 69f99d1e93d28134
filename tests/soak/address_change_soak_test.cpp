// The LAN address changes under a paired program with two live feeds: the media server is
// restarted on the new address, its configuration names it, the next heartbeat reports the new
// URL, and the feeds are live again.
#include <gtest/gtest.h>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::secondsBetween;
using soak::waitUntil;

// Wall-clock seconds as a double, the form in which a heartbeat's "time" is compared below.
double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The body is JSON held as text inside the heartbeat, so it is parsed a second time. With no
// readable body or no url the result is empty, which equals no expected URL.
std::string reportedURL(const Json& heartbeat) {
  auto body = readFirstJson(heartbeat.value("body", ""));
  return body ? body->value("url", "") : "";
}

TEST(LanAddressChanges, TheServerMovesAndHeartbeatsReportTheNewURL) {
  // The time limits of the waits below add up to 80 s (20 + 10 + 35 + 15); the rest is left for
  // setup and teardown.
  soak::Watchdog watchdog(240s);
  ChurchRig::Options o;
  o.feeds = {{2, "Lectern", "lectern"}, {4, "Choir", "choir"}};
  auto made = ChurchRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();
  auto before = rig.heartbeats();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(reportedURL(before.back()), "ws://192.168.77.2:7880");
  // Taken before the change, so that a restarted server can be told from the old one still
  // running.
  const pid_t oldServer = rig.mediaServerPid();

  // The old address goes first, so the two are never on en0 together.
  ASSERT_TRUE(rig.ns().ip({"addr", "del", "192.168.77.2/24", "dev", "en0"}).ok());
  ASSERT_TRUE(rig.ns().ip({"addr", "add", "192.168.78.2/24", "dev", "en0"}).ok());
  const auto changed = Clock::now();

  ASSERT_TRUE(waitUntil(
      [&] { return rig.logHas("address changed to 192.168.78.2: restarting the audio server"); },
      20s))
      << rig.log();
  const auto noticed = Clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        // A new pid alone is not enough: the log must also name the new URL.
        pid_t now = rig.mediaServerPid();
        return now > 0 && now != oldServer && rig.logHas("audio server on ws://192.168.78.2:7880");
      },
      10s))
      << rig.log();
  const auto restarted = Clock::now();
  // Taken only once the restart is seen, so a heartbeat sent during the changeover may still name
  // the old address.
  const double restartedEpoch = epochNow();
  EXPECT_NE(soak::readText(rig.dataDir() + "/livekit.yaml").find("node_ip: \"192.168.78.2\""),
            std::string::npos);
  auto st = ChurchRig::status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->value("serverUrl", ""), "ws://192.168.78.2:7880");

  std::string reported;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto hbs = rig.heartbeats();
        // Heartbeats from before the change don't count; until a newer one comes, the failure
        // message shows an empty URL.
        if (hbs.size() <= before.size()) return false;
        reported = reportedURL(hbs.back());
        return reported == "ws://192.168.78.2:7880";
      },
      35s, 200ms))
      << "no heartbeat reported the new address; last: " << reported;
  const auto reportedAt = Clock::now();
  // Nothing after the restart named the old address.
  for (const auto& h : rig.heartbeats()) {
    // A heartbeat without a time reads as 0 and is skipped.
    if (h.value("time", 0.0) > restartedEpoch) {
      EXPECT_EQ(reportedURL(h), "ws://192.168.78.2:7880");
    }
  }
  EXPECT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 15s)) << ChurchRig::statusText();
  // Exactly one: the old server must not linger beside the new.
  EXPECT_EQ(soak::processesIn(rig.nsInode(), "livekit-server").size(), 1u);
  EXPECT_EQ(rig.settledCaptures().size(), rig.feeds().size());

  std::printf(
      "address change: noticed after %.1f s, server on the new address %.1f s later, "
      "reported %.1f s after that; feeds live again\n",
      secondsBetween(changed, noticed), secondsBetween(noticed, restarted),
      secondsBetween(restarted, reportedAt));
  // Tighter than the 20 s wait above: a notice after 18 s still gets its timings printed, then
  // fails here.
  EXPECT_LE(secondsBetween(changed, noticed), 16.0);
}

}  // namespace
}  // namespace belvane
