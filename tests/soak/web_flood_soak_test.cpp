// A paired program with live feeds while a local program floods its settings address with 1,000
// idle and 200 half-sent connections: a real subscriber hears the feed without a gap over 200 ms,
// the program's threads stay within its baseline and 40, and status.json answers within 2 s
// during the flood and at once after it.
#include <gtest/gtest.h>

#include <future>

#include "soak/soak_rig.h"
#include "support/flood.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::secondsBetween;

// status.json's time to answer; negative when it did not.
double statusTime() {
  const auto start = Clock::now();
  return ChurchRig::status().ok() ? secondsBetween(start, Clock::now()) : -1.0;
}

TEST(WebFlood, ALiveFeedIsHeardWithoutAGapWhileTheSettingsServerIsFlooded) {
  soak::Watchdog watchdog(180s);
  ASSERT_TRUE(testsupport::raiseDescriptorLimit(4096));
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  auto live = rig.startProgramLive();
  ASSERT_TRUE(live.ok()) << live.error().message();
  const auto programs = soak::processesIn(rig.nsInode(), "belvane");
  ASSERT_EQ(programs.size(), 1u);
  const pid_t pid = programs[0].pid;
  const testsupport::Figures baseline = testsupport::figuresOf(pid);

  const auto& feed = rig.feeds()[0];
  auto heard = std::async(std::launch::async, [&] { return rig.listen(feed, 12); });
  // The listener joins and hears the feed before the flood starts.
  std::this_thread::sleep_for(4s);

  testsupport::Sampler sampler(pid);
  testsupport::Flood flood(rig.ns());
  std::vector<double> during;
  while (!flood.opened() || during.size() < 3) {
    if (flood.count() > 0) during.push_back(statusTime());
    std::this_thread::sleep_for(50ms);
  }
  flood.waitOpened();
  const std::size_t held = flood.count();
  // Held for as long as the listener listens.
  const Json summary = heard.get();
  during.push_back(statusTime());
  const testsupport::Figures most = sampler.stop();
  flood.close();
  const double after = statusTime();

  std::printf(
      "flood: %zu connections (%zu failed); threads %zu before, at most %zu during; descriptors "
      "%zu before, at most %zu during; the listener's largest gap %d ms\n",
      held, flood.failed(), baseline.threads, most.threads, baseline.fds, most.fds,
      summary.value("maxArrivalGapMs", -1));
  std::printf("status.json during the flood:");
  for (double t : during) std::printf(" %.3f s", t);
  std::printf("; after: %.3f s\n", after);

  ASSERT_EQ(summary.value("event", ""), "summary") << summary.dump();
  EXPECT_NEAR(summary.value("dominantHz", 0), feed.channel * 200, 10) << summary.dump();
  EXPECT_LE(summary.value("maxArrivalGapMs", 1000), 200) << summary.dump();
  EXPECT_EQ(held, testsupport::kIdle + testsupport::kHalfSent);
  EXPECT_LT(most.threads, baseline.threads + 40);
  for (double t : during) {
    EXPECT_GE(t, 0.0) << "status.json did not answer during the flood";
    EXPECT_LT(t, 2.0);
  }
  EXPECT_GE(after, 0.0);
  EXPECT_LT(after, 1.0);
  EXPECT_TRUE(rig.feedsLive());
}

}  // namespace
}  // namespace belvane
