// The feed publisher with every real part: livekit-server with the program's configuration, the
// ffmpeg stand-in over the real ffmpeg, the real-time client, and a real subscriber, all inside
// a network namespace of the test's own.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "feeds/audio_testutil.h"
#include "feeds/feed_plan.h"
#include "feeds/publisher.h"
#include "rtc/rtc_rig.h"
#include "rtc/server_suite.h"
#include "support/env.h"
#include "support/log_lines.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using rig::MediaServer;
using rig::Subscribe;
using testing::feedPlan;
using testsupport::LogLines;

class PublishE2E : public rig::ServerSuite {
 protected:
  void SetUp() override {
    rig::ServerSuite::SetUp();
    if (HasFatalFailure()) return;
    PublisherSources src;
    src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
    src.Device = [] { return std::string("Dante Virtual Soundcard"); };
    publisher_ = NewPublisher(std::move(src));
  }
  void TearDown() override {
    if (publisher_) {
      publisher_->Apply(Scope::background(), {});
      publisher_->Wait();
      publisher_.reset();
    }
    rig::ServerSuite::TearDown();
  }

  std::optional<FeedStatus> row(const std::string& room) {
    for (const auto& r : publisher_->Status()) {
      if (r.Room == room) return r;
    }
    return std::nullopt;
  }
  template <typename P>
  std::optional<FeedStatus> waitRow(const std::string& room, Clock::duration within, P pred) {
    auto deadline = Clock::now() + within;
    std::optional<FeedStatus> last;
    do {
      last = row(room);
      if (last && pred(*last)) return last;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return last;
  }
  static bool live(const FeedStatus& r) { return r.Live && r.Error.empty(); }

  // The track of `identity` in `room` as the server lists it, once it is there.
  Json listedTrack(const std::string& room, const std::string& identity,
                   Clock::duration within = 5s) {
    auto ps = server_->waitParticipants(room, within, [&](const std::vector<Json>& list) {
      const Json* p = rig::findParticipant(list, identity);
      return p != nullptr && p->value("state", "") == "ACTIVE" && (*p)["tracks"].size() == 1;
    });
    const Json* p = rig::findParticipant(ps, identity);
    if (p == nullptr || (*p)["tracks"].size() != 1) return Json();
    return (*p)["tracks"][0];
  }

  std::unique_ptr<FeedPublisher> publisher_;
  Scope root_ = Scope::background().child();
};

TEST_F(PublishE2E, PlannedChannelIsHeardAsTheLabelsMicrophoneTrackAndLeavesWhenDropped) {
  // A token that leaves canSubscribe out: the harder of the two kinds the service may issue.
  publisher_->Apply(
      root_, {feedPlan("R", "Pulpit", 3, server_->token("bridge", "R", Subscribe::Omitted))});
  auto r = waitRow("R", 10s, live);
  ASSERT_TRUE(r && r->Live) << (r ? r->Error : "no row");
  EXPECT_EQ(r->Label, "Pulpit");

  Json track = listedTrack("R", "bridge");
  EXPECT_EQ(track.value("name", ""), "Pulpit") << track.dump();
  EXPECT_EQ(track.value("source", ""), "MICROPHONE");
  EXPECT_EQ(track.value("type", ""), "AUDIO");
  EXPECT_EQ(track.value("mime_type", ""), "audio/opus");

  auto sub = server_->subscriber(root_, "R", "Pulpit", 10);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  Json heardTrack, summary;
  rig::readJsonLines((*sub)->stdoutFd(), Clock::now() + 45s, [&](const Json& j) {
    auto ev = j.value("event", "");
    if (ev == "track") heardTrack = j;
    if (ev == "summary" || ev == "error") {
      summary = j;
      return false;
    }
    return true;
  });
  (*sub)->wait();
  EXPECT_EQ(heardTrack.value("name", ""), "Pulpit");
  EXPECT_EQ(heardTrack.value("source", ""), "microphone");
  EXPECT_NEAR(summary.value("dominantHz", 0), 600, 10) << summary.dump();  // channel 3 = 600 Hz
  EXPECT_GE(summary.value("audioMs", 0), 10000) << summary.dump();
  EXPECT_LE(summary.value("maxSilentMs", 1000), 100) << summary.dump();
  EXPECT_LE(summary.value("maxArrivalGapMs", 1000), 100) << summary.dump();

  // Dropped from the plan: the row goes at once, the participant within 2 s.
  auto before = Clock::now();
  publisher_->Apply(root_, {});
  EXPECT_FALSE(row("R").has_value());
  auto gone = server_->waitParticipants("R", 2s, [](const std::vector<Json>& list) {
    return rig::findParticipant(list, "bridge") == nullptr;
  });
  EXPECT_EQ(rig::findParticipant(gone, "bridge"), nullptr)
      << "still in the room 2 s after the plan dropped it";
  EXPECT_LT(Clock::now() - before, 2500ms);
  publisher_->Wait();
}

TEST_F(PublishE2E, CaptureEndShowsEofAndTheFeedIsLiveAgainAboutFiveSecondsLater) {
  // The stand-in's source ends after 3 s: ffmpeg closes its output without an error message.
  testsupport::EnvGuard ends("BELVANE_STANDIN_SECONDS", "3");
  LogLines log;
  publisher_->Apply(root_, {feedPlan("E", "Lectern", 2, server_->token("bridge", "E"))});
  ASSERT_TRUE(waitRow("E", 10s, live));
  auto failed = waitRow("E", 10s, [](const FeedStatus& r) { return !r.Live && !r.Error.empty(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "EOF");
  auto at = Clock::now();
  EXPECT_EQ(log.matching("feed Lectern: EOF").size(), 1u);
  auto again = waitRow("E", 10s, live);
  ASSERT_TRUE(again && again->Live) << "not live again";
  auto took = Clock::now() - at;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 7s);
  EXPECT_EQ(listedTrack("E", "bridge").value("name", ""), "Lectern");
}

// An input that goes quiet while ffmpeg keeps running (a driver that stops sending samples):
// with the real limits, the row leaves live with the watchdog's sentence before the retry, the
// stalled ffmpeg is gone, and the retry captures anew and goes live again.
TEST_F(PublishE2E, AStalledInputLeavesLiveWithTheWatchdogsSentenceAndTheRetryCapturesAnew) {
  testing::StandinOnPath standin;
  standin.set("BELVANE_STANDIN_STALL_AFTER", "4");
  standin.set("BELVANE_STANDIN_ARGV", standin.argvFile());
  LogLines log;
  publisher_->Apply(root_, {feedPlan("W", "Pulpit", 3, server_->token("bridge", "W"))});
  ASSERT_TRUE(waitRow("W", 15s, live)) << "never live";
  const auto liveAt = Clock::now();
  EXPECT_EQ(listedTrack("W", "bridge").value("name", ""), "Pulpit");

  const std::string want = "No sound has come from \"Dante Virtual Soundcard\" for 3 seconds.";
  auto failed = waitRow("W", 30s, [](const FeedStatus& r) { return !r.Live; });
  const auto failedAt = Clock::now();
  const auto failedAtWall = std::chrono::system_clock::now();
  // ffmpeg's start, as the stand-in wrote its arguments, dates the stall.
  struct stat argv {};
  ASSERT_EQ(::stat(standin.argvFile().c_str(), &argv), 0);
  const auto startedWall = std::chrono::system_clock::time_point(
      std::chrono::seconds(argv.st_mtim.tv_sec) + std::chrono::nanoseconds(argv.st_mtim.tv_nsec));
  ASSERT_TRUE(failed && !failed->Live) << "still live long after the stall";
  EXPECT_EQ(failed->Error, want);
  EXPECT_EQ(standin.runs().size(), 1u) << "the row left live only after the retry";
  // The stalled ffmpeg (stopped, its output open) is gone before the retry starts another.
  EXPECT_TRUE(standin.taggedProcessesAfter(3s).empty()) << "the stalled capture was left behind";
  EXPECT_EQ(standin.runs().size(), 1u);
  EXPECT_EQ(log.matching("feed Pulpit: " + want).size(), 1u);
  EXPECT_EQ(log.matching("feed Pulpit: ").size(), 1u);

  auto again = waitRow("W", 15s, live);
  ASSERT_TRUE(again && again->Live) << "not live again after the retry";
  EXPECT_GE(Clock::now() - failedAt, 4500ms) << "retried before the delay";
  // The row shows live once the track is published; the new capture starts right after.
  auto deadline = Clock::now() + 10s;
  while (standin.runs().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(standin.runs().size(), 2u) << "no new capture after the retry";
  // For the record, not a bound: how long the row stayed live after the input went quiet.
  const auto stallToError =
      std::chrono::duration_cast<std::chrono::milliseconds>(failedAtWall - (startedWall + 4s));
  RecordProperty("stallToErrorMs", static_cast<int>(stallToError.count()));
  std::printf(
      "the row left live %lld ms after the stall, %lld ms after it went live\n",
      static_cast<long long>(stallToError.count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - liveAt).count()));
}

TEST_F(PublishE2E, ANewTokenIsUsedOnlyAtTheNextAttempt) {
  testsupport::EnvGuard ends("BELVANE_STANDIN_SECONDS", "6");
  publisher_->Apply(root_, {feedPlan("T", "Pulpit", 3, server_->token("first", "T"))});
  ASSERT_TRUE(waitRow("T", 10s, live));
  EXPECT_EQ(listedTrack("T", "first").value("name", ""), "Pulpit");
  // The church service hands out a fresh token (here for another identity, to tell them apart).
  publisher_->Apply(root_, {feedPlan("T", "Renamed", 5, server_->token("second", "T"))});
  std::this_thread::sleep_for(1s);
  auto ps = server_->participants("T");
  ASSERT_TRUE(ps.ok());
  EXPECT_NE(rig::findParticipant(*ps, "first"), nullptr) << "the live connection was touched";
  EXPECT_EQ(rig::findParticipant(*ps, "second"), nullptr);
  // The capture ends, and the next attempt joins with the new token, under the old label.
  Json track = listedTrack("T", "second", 20s);
  EXPECT_EQ(track.value("name", ""), "Pulpit") << track.dump();
  EXPECT_EQ(row("T")->Label, "Pulpit");
}

TEST_F(PublishE2E, ARefusedTokenShowsTheServersReasonWithoutTheTokenAndIsRetried) {
  LogLines log;
  const std::string bad =
      rig::roomToken(MediaServer::kKey, "somebody-elses-secret-0123456789", "bridge", "B");
  publisher_->Apply(root_, {feedPlan("B", "Pulpit", 3, bad)});
  auto r = waitRow("B", 5s, [](const FeedStatus& s) { return !s.Error.empty(); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Live);
  EXPECT_NE(r->Error.find("refused"), std::string::npos) << r->Error;
  EXPECT_NE(r->Error.find("invalid token"), std::string::npos) << r->Error;
  EXPECT_NE(r->Error.find("signature is invalid"), std::string::npos) << r->Error;
  EXPECT_EQ(r->Error.find(bad.substr(bad.rfind('.') + 1)), std::string::npos)
      << "the token leaked: " << r->Error;
  // Retried every 5 s: a second log line 5 s after the first.
  auto deadline = Clock::now() + 8s;
  while (Clock::now() < deadline && log.matching("feed Pulpit: ").size() < 2)
    std::this_thread::sleep_for(50ms);
  auto lines = log.matching("feed Pulpit: ");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_EQ(l.find(bad.substr(bad.rfind('.') + 1)), std::string::npos) << l;
  // A good token takes at the next attempt.
  publisher_->Apply(root_, {feedPlan("B", "Pulpit", 3, server_->token("bridge", "B"))});
  ASSERT_TRUE(waitRow("B", 8s, live));
}

TEST_F(PublishE2E, HostilePlanValuesNeverBringTheBridgeDown) {
  LogLines log;
  const std::int64_t channels[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), 65};
  std::vector<FeedPlan> plans;
  int i = 0;
  for (auto c : channels) {
    std::string room = "h" + std::to_string(i++);
    plans.push_back(feedPlan(room, "L" + room, c, server_->token("bridge", room)));
  }
  plans.push_back(feedPlan("", "Nameless", 3, server_->token("bridge", "")));
  const std::string huge(100 * 1024, 'x');
  plans.push_back(feedPlan("big", huge, 3, server_->token("bridge", "big")));
  publisher_->Apply(root_, plans);
  // ffmpeg reports the channels the device lacks; the room-less token is refused by the server.
  // (The lowest 64-bit channel is left out here: ffmpeg's own number parsing wraps its
  // "c-9223372036854775809" round to a channel the device has, without a word.)
  for (int k : {0, 1, 3, 4}) {
    std::string room = "h" + std::to_string(k);
    auto r = waitRow(room, 15s, [](const FeedStatus& s) { return !s.Error.empty(); });
    ASSERT_TRUE(r) << room;
    EXPECT_FALSE(r->Live);
    EXPECT_NE(r->Error.find("hannel"), std::string::npos) << room << ": " << r->Error;
  }
  auto nameless = waitRow("", 10s, [](const FeedStatus& s) { return !s.Error.empty(); });
  ASSERT_TRUE(nameless);
  EXPECT_NE(nameless->Error.find("no room name"), std::string::npos) << nameless->Error;
  // The 100 kB label either publishes or fails with a text; either way the row is there.
  auto big = waitRow("big", 15s, [](const FeedStatus& s) { return s.Live || !s.Error.empty(); });
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Label.size(), huge.size());
  // Everything still works: a sane feed next to them goes live.
  plans.push_back(feedPlan("ok", "Pulpit", 3, server_->token("bridge", "ok")));
  publisher_->Apply(root_, plans);
  ASSERT_TRUE(waitRow("ok", 10s, live));
  EXPECT_EQ(publisher_->Status().size(), plans.size());
}

// Threads and descriptors return to their count after many plan changes.
TEST_F(PublishE2E, ManyPlanChangesLeakNothing) {
  auto token = server_->token("bridge", "P");
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        publisher_->Apply(root_, {feedPlan("P", "Pulpit", 3, token)});
        // Some changes catch the feed live, others halfway through its join.
        if (i % 4 == 0) waitRow("P", 10s, live);
      } else {
        publisher_->Apply(root_, {});
      }
      std::this_thread::sleep_for(50ms);
    }
    publisher_->Apply(root_, {});
    publisher_->Wait();
  };
  cycle(10);
  std::this_thread::sleep_for(1s);
  int threads = rig::threadCount();
  int fds = rig::fdCount();
  cycle(100);
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && (rig::threadCount() > threads || rig::fdCount() > fds)) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(rig::threadCount(), threads);
  EXPECT_LE(rig::fdCount(), fds);
  auto ps =
      server_->waitParticipants("P", 3s, [](const std::vector<Json>& l) { return l.empty(); });
  EXPECT_TRUE(ps.empty()) << "a participant was left behind";
}

}  // namespace
}  // namespace belvane
