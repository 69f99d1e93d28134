// A busy computer during a service: the paired program with eight live feeds while two busy
// processes of normal priority keep both cores loaded (presentation and streaming software do the
// same), and a real subscriber on one feed judged by what it hears in short windows, not only by
// when frames reach its code: the decoder conceals a late packet, and that shows as a dip.
//
//   - Held: three minutes after a warm-up, no 100 ms window below half the tone's level and no
//     mostly silent second; the road of the feed's packets (sniffed as they leave the program and
//     as they leave the media server) is printed, and for each break where it was late.
//   - A new feed under the same load: the listener who is there from the start hears it from its
//     first packets without a hole, within the end-to-end tests' bounds.
// The computer offers rtkit, as a desktop does (a stand-in on a bus of the test's own): what the
// program asks for its audio threads and children is granted. Without it the program asks
// nothing of anyone else and runs as before (tests/platform/priority_itest.cpp; the benchmark
// bench/busy_computer.cpp measures both).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "soak/busy_load.h"
#include "soak/soak_rig.h"
#include "support/rtkit_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::waitUntil;

constexpr int kWarmupS = 15;
constexpr int kHeldS = 180;

// The computer's rtkit, as a desktop offers it: the program's audio threads, its capture
// processes and its media server are raised as they would be on a church's computer.
struct Desktop {
  std::unique_ptr<testsupport::RtkitRig> rtkit;
  std::unique_ptr<soak::EnvSetting> bus;
  static Desktop Start() {
    Desktop d;
    auto r = testsupport::RtkitRig::Start({});
    if (!r) {
      ADD_FAILURE() << "rtkit stand-in: " << r.error().message();
      return d;
    }
    d.rtkit = std::move(*r);
    d.bus = std::make_unique<soak::EnvSetting>("DBUS_SYSTEM_BUS_ADDRESS", d.rtkit->address());
    return d;
  }
  // How many of the program's requests rtkit granted, of how many.
  std::string granted() const {
    int yes = 0, all = 0;
    if (rtkit) {
      for (const auto& r : rtkit->requests()) {
        ++all;
        yes += r.value("granted", false);
      }
    }
    return std::to_string(yes) + " of " + std::to_string(all) + " priority requests granted";
  }
};

std::vector<soak::PlannedFeed> eightFeeds() {
  std::vector<soak::PlannedFeed> feeds;
  for (int c = 1; c <= 8; ++c) {
    feeds.push_back({c, "Feed " + std::to_string(c), "feed-" + std::to_string(c)});
  }
  return feeds;
}

TEST(BusyComputer, EightFeedsHoldForAListenerWhileTwoBusyProcessesLoadBothCores) {
  soak::Watchdog watchdog(std::chrono::seconds(kWarmupS + kHeldS + 150));
  ChurchRig::Options o;
  o.feeds = eightFeeds();
  auto made = ChurchRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  testsupport::RtpSniffer sniff(rig.ns(), testsupport::RtpSniffer::Traffic::ToAndFromServer);
  ASSERT_TRUE(sniff.ok()) << "no packet socket in the namespace";
  Desktop desktop = Desktop::Start();
  ASSERT_TRUE(desktop.rtkit);
  auto live = rig.startProgramLive(60s);
  ASSERT_TRUE(live.ok()) << live.error().message();

  busy::BusyLoops loops(2);
  ASSERT_EQ(loops.running(), 2);
  const pid_t program = rig.programPid();
  // Channel 3 carries 600 Hz.
  const auto& listened = rig.feeds()[2];
  const busy::Heard heard = busy::listen(rig.ns(), rig.apiKey(), rig.apiSecret(), listened.room,
                                         listened.label, kWarmupS + kHeldS);
  const double load = busy::loadAverage();
  ASSERT_TRUE(heard.error.empty()) << heard.error;

  const busy::Listening l = busy::judge(heard, kWarmupS * 100, 600);
  const auto wire = sniff.copy();
  // The program's streams: the listened one is the one whose packets the server forwards.
  const auto forwardedSsrc = busy::listenerStream(wire);
  ASSERT_TRUE(forwardedSsrc.has_value()) << "the sniffer saw no packet to the listener";
  const busy::Timeline forwarded = busy::timeline(wire, false, *forwardedSsrc);
  busy::Timeline sent;
  std::vector<std::pair<std::int64_t, double>> hops;
  // Every stream's media times match; the listened one is the one whose packets the server
  // forwards at once.
  std::vector<double> held;
  double heldMedian = 1e9;
  for (std::uint32_t ssrc : sniff.streamsToServer()) {
    busy::Timeline t = busy::timeline(wire, true, ssrc);
    auto h = busy::serverHop(t, forwarded);
    std::vector<double> ms;
    for (const auto& [at, x] : h) ms.push_back(x);
    if (ms.size() * 2 > forwarded.ns.size() && busy::percentile(ms, 50) < heldMedian) {
      heldMedian = busy::percentile(ms, 50);
      held = std::move(ms);
      hops = std::move(h);
      sent = std::move(t);
    }
  }

  std::printf(
      "busy computer (load average %.1f): %zu s heard after %d s of warm-up; breaks %zu, silent "
      "%zu ms (longest %zu ms), silent seconds %d, wrong-tone windows %d; largest gap between "
      "frames at the listener %.0f ms (its code up to %.0f ms behind the playout), leaving the "
      "program %.0f ms, leaving the media server %.0f ms; held in the media server p50 %.1f ms, "
      "max %.1f ms\n",
      load, l.blocks / 100, kWarmupS, l.breaks.size(), l.quietBlocks * 10,
      l.longestQuietBlocks * 10, l.silentSeconds, l.wrongToneWindows, l.largestArrivalGapMs,
      l.listenerLagMaxMs, sent.largestGapMs, forwarded.largestGapMs, busy::percentile(held, 50),
      busy::largest(held));
  std::fputs(busy::describeRoad(l, sent, forwarded, hops).c_str(), stdout);
  std::printf("%s\n", desktop.granted().c_str());

  EXPECT_GE(l.blocks, static_cast<std::size_t>(kHeldS) * 100 - 100) << "the listening ended early";
  EXPECT_TRUE(l.breaks.empty()) << l.breaks.size() << " audible breaks";
  EXPECT_EQ(l.silentSeconds, 0);
  EXPECT_EQ(l.wrongToneWindows, 0);
  // The program stayed whole: the same process, every feed still live, no capture cut.
  EXPECT_EQ(rig.programPid(), program);
  EXPECT_TRUE(rig.feedsLive()) << ChurchRig::statusText();
  EXPECT_TRUE(rig.stopProgram()) << "the program did not stop on SIGTERM";
  EXPECT_TRUE(rig.captures().empty());
}

TEST(BusyComputer, ANewFeedIsHeardFromItsFirstPacketsWhileTwoBusyProcessesLoadBothCores) {
  soak::Watchdog watchdog(150s);
  ChurchRig::Options o;
  o.feeds = eightFeeds();
  auto made = ChurchRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  busy::BusyLoops loops(2);
  ASSERT_EQ(loops.running(), 2);
  Desktop desktop = Desktop::Start();
  ASSERT_TRUE(desktop.rtkit);
  auto live = rig.startProgramLive(60s);
  ASSERT_TRUE(live.ok()) << live.error().message();

  // Three times a new eighth feed, each with a listener already waiting in its room.
  auto plan = eightFeeds();
  plan.pop_back();
  ASSERT_TRUE(rig.setPlan(plan).ok());
  ASSERT_TRUE(soak::postForm("/device", "device=Dante+Virtual+Soundcard").ok());
  ASSERT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 30s)) << ChurchRig::statusText();
  testsupport::RtpSniffer sniff(rig.ns(), testsupport::RtpSniffer::Traffic::ToAndFromServer);
  ASSERT_TRUE(sniff.ok()) << "no packet socket in the namespace";
  for (int round = 0; round < 3; ++round) {
    const soak::PlannedFeed added{8, "Added " + std::to_string(round),
                                  "added-" + std::to_string(round)};
    const auto streamsBefore = sniff.streamsToServer();
    busy::Heard heard;
    std::thread listener([&] {
      heard = busy::listen(rig.ns(), rig.apiKey(), rig.apiSecret(), added.room, added.label, 8);
    });
    // The listener is in the room before the program is told of the feed.
    std::this_thread::sleep_for(3s);
    auto withAdded = plan;
    withAdded.push_back(added);
    ASSERT_TRUE(rig.setPlan(withAdded).ok());
    // Saving the device asks the service for the plan at once.
    const std::int64_t toldNs = busy::wallNs();
    ASSERT_TRUE(soak::postForm("/device", "device=Dante+Virtual+Soundcard").ok());
    listener.join();
    ASSERT_TRUE(heard.error.empty()) << heard.error;
    const Json& summary = heard.summary;

    // The road of the new feed's first packets: the program's new stream and the server's
    // stream to this listener.
    const auto wire = sniff.copy();
    std::optional<std::uint32_t> sentSsrc;
    for (std::uint32_t ssrc : sniff.streamsToServer()) {
      if (std::find(streamsBefore.begin(), streamsBefore.end(), ssrc) == streamsBefore.end())
        sentSsrc = ssrc;
    }
    std::optional<std::uint32_t> heardSsrc;
    for (const auto& w : wire) {
      if (!w.toServer && w.ns > toldNs) {
        bool old = false;
        for (const auto& v : wire) old = old || (!v.toServer && v.ssrc == w.ssrc && v.ns < toldNs);
        if (!old) {
          heardSsrc = w.ssrc;
          break;
        }
      }
    }
    const busy::Timeline sent = sentSsrc ? busy::timeline(wire, true, *sentSsrc) : busy::Timeline{};
    const busy::Timeline forwarded =
        heardSsrc ? busy::timeline(wire, false, *heardSsrc) : busy::Timeline{};
    const std::int64_t firstHeardMs = heard.atMs.empty() ? 0 : heard.atMs.front();
    std::printf(
        "new feed %d under load (load average %.1f): first packet leaves the program %.0f ms "
        "after the plan, leaves the media server %.0f ms after it, first frame at the listener "
        "%.0f ms after it; largest gap leaving the program %.0f ms (%.0f ms after its first "
        "packet), leaving the media server %.0f ms (%.0f ms after its first); heard: silence %d "
        "ms at %d ms, largest gap between frames %d ms\n",
        round, busy::loadAverage(),
        sent.ns.empty() ? -1.0 : static_cast<double>(sent.ns.front() - toldNs) / 1e6,
        forwarded.ns.empty() ? -1.0 : static_cast<double>(forwarded.ns.front() - toldNs) / 1e6,
        firstHeardMs == 0 ? -1.0 : static_cast<double>(firstHeardMs * 1000000 - toldNs) / 1e6,
        sent.largestGapMs, sent.largestGapAtMs, forwarded.largestGapMs, forwarded.largestGapAtMs,
        summary.value("maxSilentMs", -1), summary.value("maxSilentAtMs", -1),
        summary.value("maxArrivalGapMs", -1));
    EXPECT_NEAR(summary.value("dominantHz", 0), 1600, 10) << summary.dump();  // channel 8
    EXPECT_GE(summary.value("audioMs", 0), 8000) << summary.dump();
    EXPECT_LE(summary.value("maxSilentMs", 1000), 100) << summary.dump();
    EXPECT_LE(summary.value("maxArrivalGapMs", 1000), 100) << summary.dump();
    ASSERT_TRUE(rig.setPlan(plan).ok());
    ASSERT_TRUE(soak::postForm("/device", "device=Dante+Virtual+Soundcard").ok());
    ASSERT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 30s)) << ChurchRig::statusText();
  }
  std::printf("%s\n", desktop.granted().c_str());
  EXPECT_TRUE(rig.stopProgram()) << "the program did not stop on SIGTERM";
}

}  // namespace
}  // namespace belvane
