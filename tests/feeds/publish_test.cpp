// The publisher's rules (plan, retries, rows, log lines, leaving) with a scripted real-time
// client and capture; the real ones are exercised end to end in publish_e2e_test. The real client
// meets a media server too old for it here too: that needs no server of its own.
#include "feeds/publish.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "feeds/feed_plan.h"
#include "support/log_lines.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::feedPlan;
using testsupport::LogLines;

// Everything the scripted client and capture saw, and what they are told to do.
struct Script {
  // The fakes below take this lock around each of their accesses to the fields that follow,
  // because attempts run while the test body is looking on.
  std::mutex mu;
  std::condition_variable_any cv;

  // Seen.
  std::vector<std::string> joins;  // tokens, in order
  // Filled together with joins, so the same index in both lists belongs to the same attempt.
  std::vector<std::string> urls;
  // A name is added only when PublishTrack succeeds; a scripted publishError returns before that.
  std::vector<std::string> published;  // track names
  std::vector<std::int64_t> channels;
  std::vector<std::string> devices;
  int leaves = 0;
  int writes = 0;
  // Raised by a successful Join and lowered by Leave, so 0 means that no joined room is still
  // open.
  int activeRooms = 0;

  // Told.
  std::optional<Error> joinError;
  // A scripted error stays in force for every attempt until a test resets it.
  std::optional<Error> trackError;
  std::optional<Error> publishError;
  bool blockJoin = false;           // Join waits (scope-aware) until cleared
  bool blockLeave = false;          // Leave waits until cleared
  // Checked before each packet and counted per capture: 0 ends a capture before its first packet,
  // and 5 lets five through each time.
  int captureEndsAfter = -1;        // packets before the capture ends with "EOF"; -1: runs on
  std::optional<Error> captureEnd;  // the error it ends with instead of "EOF"
  int captureStallsAfter = -1;      // packets before the input goes quiet; -1: never

  // Waits for something the fakes record. The predicate runs with mu held, so it must not lock mu
  // itself, and the caller must have released it. It is tested again only after changed() or when
  // time runs out; the result is what it says last.
  template <typename P>
  bool waitFor(P pred, Clock::duration within = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, pred);
  }
  // Tests, Join and Leave all wait on the one condition with different predicates, so every waiter
  // has to be woken; waking just one could pick a waiter whose predicate is still false.
  void changed() { cv.notify_all(); }
};

class FakeTrack final : public RtcTrack {
 public:
  explicit FakeTrack(Script& s) : s_(s) {}
  Result<void> WriteSample(const OpusPacket&) override {
    std::lock_guard lock(s_.mu);
    ++s_.writes;
    s_.changed();
    return {};
  }

 private:
  Script& s_;
};

class FakeRoom final : public RtcRoom {
 public:
  explicit FakeRoom(Script& s) : s_(s) {}
  // Every test thereby checks that a joined room is left on each way out of an attempt, even if
  // its own assertions say nothing about it.
  ~FakeRoom() override { EXPECT_TRUE(left_) << "room dropped without leaving"; }
  Result<std::unique_ptr<RtcTrack>> CreateTrack(const rtc::CodecCapability& codec) override {
    EXPECT_EQ(codec.mimeType, "audio/opus");
    EXPECT_EQ(codec.clockRate, 48000);
    EXPECT_EQ(codec.channels, 2);
    EXPECT_TRUE(codec.sdpFmtpLine.empty());
    EXPECT_TRUE(codec.rtcpFeedback.empty());
    std::lock_guard lock(s_.mu);
    if (s_.trackError) return *s_.trackError;
    return std::unique_ptr<RtcTrack>(new FakeTrack(s_));
  }
  Result<void> PublishTrack(const Scope&, RtcTrack&, const rtc::PublishOptions& o) override {
    EXPECT_EQ(o.source, rtc::TrackSource::Microphone);
    std::lock_guard lock(s_.mu);
    // Returned before the name is recorded, so a refused track does not show up in published.
    if (s_.publishError) return *s_.publishError;
    s_.published.push_back(o.name);
    s_.changed();
    return {};
  }
  void Leave(rtc::DisconnectReason reason) override {
    EXPECT_EQ(reason, rtc::DisconnectReason::ClientInitiated);
    EXPECT_FALSE(left_) << "left twice";
    left_ = true;
    std::unique_lock lock(s_.mu);
    // This wait has no time limit and heeds no scope: a test that sets blockLeave must clear it
    // and call changed(), or the leave never ends. The counts move only afterwards, so leaves == 0
    // shows that the room has not been left yet.
    s_.cv.wait(lock, [&] { return !s_.blockLeave; });
    ++s_.leaves;
    --s_.activeRooms;
    s_.changed();
  }

 private:
  Script& s_;
  bool left_ = false;
};

class FakeClient final : public RtcClient {
 public:
  explicit FakeClient(Script& s) : s_(s) {}
  // The token and address are recorded before the wait, so a test can see that an attempt has
  // reached the client while blockJoin still holds it there.
  Result<std::unique_ptr<RtcRoom>> Join(const Scope& scope, const std::string& url,
                                        const std::string& token) override {
    std::unique_lock lock(s_.mu);
    s_.joins.push_back(token);
    s_.urls.push_back(url);
    s_.changed();
    scope.wait(s_.cv, lock, [&] { return !s_.blockJoin; });
    // A cancelled scope comes before the scripted error, and both return before activeRooms rises:
    // a failed join hands out no room and leaves nothing to leave.
    if (auto e = scope.err()) return *e;
    if (s_.joinError) return *s_.joinError;
    ++s_.activeRooms;
    return std::unique_ptr<RtcRoom>(new FakeRoom(s_));
  }

 private:
  Script& s_;
};

// A capture that hands over a packet every 2 ms until told to end, or the scope is cancelled.
CaptureFn fakeCapture(Script& s) {
  // The closure keeps a reference to the script, which therefore has to outlive every publisher
  // that uses this capture.
  return [&s](const Scope& scope, const std::string& device, std::int64_t channel,
              const PacketSink& sink) -> Result<void> {
    // Local to one capture, so a retry counts from zero again. With captureEndsAfter at 2, each
    // attempt hands over two packets and ends on its third pass.
    int sent = 0;
    {
      std::lock_guard lock(s.mu);
      s.channels.push_back(channel);
      s.devices.push_back(device);
    }
    while (true) {
      if (auto e = scope.err()) return *e;
      {
        // The limits are read afresh on each pass, so a test can change them under a running
        // capture: after 40 packets, setting captureEndsAfter to 0 ends it on the next pass, since
        // 40 >= 0.
        std::lock_guard lock(s.mu);
        if (s.captureEndsAfter >= 0 && sent >= s.captureEndsAfter) {
          return s.captureEnd ? *s.captureEnd : Error("EOF");
        }
      }
      // Copied out so that the lock is free during the long sleep; otherwise neither the test nor
      // the other fakes could touch the script while the input is quiet.
      bool stalled = false;
      {
        std::lock_guard lock(s.mu);
        stalled = s.captureStallsAfter >= 0 && sent >= s.captureStallsAfter;
      }
      if (stalled) {
        // Nothing comes any more, until the capture is ended.
        while (scope.sleepFor(1h)) {
        }
        // The loop above ends only when sleepFor reports a cancelled scope, so there is an error
        // to return. The script is not read again in there: clearing captureStallsAfter helps the
        // next capture, not this one.
        return *scope.err();
      }
      // Called without the lock, because FakeTrack::WriteSample takes the same mutex, which is not
      // recursive. An error from the sink ends the capture with that error.
      if (auto r = sink(OpusPacket{{0xf8, 0xff, 0xfe}, 20ms}); !r.ok()) return r.error();
      ++sent;
      // Each packet stands for 20 ms of sound but comes after about 2 ms, so tests gather packets
      // quickly. A cancellation during the sleep is picked up at the top of the loop.
      scope.sleepFor(2ms);
    }
  };
}

class PublisherTest : public ::testing::Test {
 protected:
  // Builds a publisher over the fixture's script with a short retry delay. Each call makes a new
  // client, but all of them share s_, so what was recorded for one publisher is still there for
  // the next one in the same test.
  std::unique_ptr<FeedPublisher> make(Clock::duration retry = 50ms, WatchdogLimits watchdog = {}) {
    PublisherSources src;
    src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
    src.Device = [this] {
      // The device can be changed by setDevice while attempts are running, hence its own lock.
      std::lock_guard lock(deviceMu_);
      return device_;
    };
    src.Capture = fakeCapture(s_);
    PublisherOptions opt;
    opt.client = std::make_shared<FakeClient>(s_);
    opt.retryDelay = retry;
    opt.watchdog = watchdog;
    return newPublisherWith(std::move(src), opt);
  }
  void setDevice(const std::string& d) {
    std::lock_guard lock(deviceMu_);
    device_ = d;
  }
  // The row of `room`, waiting until `pred` holds for it.
  template <typename P>
  std::optional<FeedStatus> waitRow(FeedPublisher& p, const std::string& room, P pred,
                                    Clock::duration within = 5s) {
    // When time runs out the caller gets the row as last seen, whether or not pred held for it,
    // and nothing if the room had no row. A caller that must tell these apart has to look at the
    // row's fields.
    std::optional<FeedStatus> last;
    auto deadline = Clock::now() + within;
    do {
      // Cleared on each round so that a row which has since gone is not handed back from an
      // earlier look.
      last.reset();
      for (const auto& r : p.Status()) {
        if (r.Room == room) last = r;
      }
      if (last && pred(*last)) return last;
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < deadline);
    return last;
  }
  static bool isLive(const FeedStatus& r) { return r.Live && r.Error.empty(); }

  // The fakes hold references to this member. Tests keep their publisher in a local variable, so
  // it is destroyed before the fixture and its script.
  Script s_;
  std::mutex deviceMu_;
  std::string device_ = "Dante Virtual Soundcard";
  LogLines log_;
  Scope root_ = Scope::background().child();
};

TEST_F(PublisherTest, PublishesEachPlannedRoomOnceWithTheLaterEntryWinning) {
  auto p = make();
  // R is planned twice. The entry with t2, Pulpit and channel 3 has to win, and t1 must never
  // reach the client.
  p->Apply(root_, {feedPlan("R", "first", 1, "t1"), feedPlan("S", "Side", 2, "s1"),
                   feedPlan("R", "Pulpit", 3, "t2")});
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  ASSERT_TRUE(waitRow(*p, "S", isLive));
  ASSERT_TRUE(s_.waitFor([&] { return s_.writes > 10; }));
  auto rows = p->Status();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    if (r.Room == "R") {
      EXPECT_EQ(r.Label, "Pulpit");
    } else {
      EXPECT_EQ(r.Label, "Side");
    }
  }
  // Declared after p, so at the end of the test the lock is released before the publisher is
  // destroyed, and tasks still winding up can take it.
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.joins.size(), 2u);
  EXPECT_NE(std::find(s_.joins.begin(), s_.joins.end(), "t2"), s_.joins.end());
  EXPECT_EQ(std::find(s_.joins.begin(), s_.joins.end(), "t1"), s_.joins.end());
  EXPECT_NE(std::find(s_.published.begin(), s_.published.end(), "Pulpit"), s_.published.end());
  EXPECT_NE(std::find(s_.channels.begin(), s_.channels.end(), 3), s_.channels.end());
  for (const auto& u : s_.urls) EXPECT_EQ(u, "ws://127.0.0.1:7880");
  for (const auto& d : s_.devices) EXPECT_EQ(d, "Dante Virtual Soundcard");
}

TEST_F(PublisherTest, ReapplyingChangesOnlyTheTokenWhichTheNextAttemptUses) {
  auto p = make();
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "old")});
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  p->Apply(root_, {feedPlan("R", "Renamed", 7, "new")});
  p->Apply(root_, {feedPlan("R", "Renamed", 7, "new")});
  // Twice the 50 ms retry delay, so a reconnect set off by the new plan would have time to show
  // up.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(s_.joins, std::vector<std::string>{"old"}) << "the live connection was touched";
    EXPECT_EQ(s_.leaves, 0);
  }
  auto row = waitRow(*p, "R", isLive);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Label, "Pulpit");
  // The capture ends: the next attempt joins with the new token, under the old label and channel.
  {
    std::lock_guard lock(s_.mu);
    // The running capture has sent more than 0 packets, so it ends on its next pass. Later
    // captures end before their first packet, which keeps the retries coming.
    s_.captureEndsAfter = 0;
  }
  ASSERT_TRUE(s_.waitFor([&] { return s_.joins.size() >= 2; }));
  std::lock_guard lock(s_.mu);
  // The order of joins is fixed, so index 1 is the second attempt however many more have followed
  // by now.
  EXPECT_EQ(s_.joins[1], "new");
  for (const auto& name : s_.published) EXPECT_EQ(name, "Pulpit");
  for (auto c : s_.channels) EXPECT_EQ(c, 3);
}

TEST_F(PublisherTest, CaptureEndFailsTheRowWithItsTextAndTheFeedComesBackAfterTheDelay) {
  auto p = make(300ms);
  {
    std::lock_guard lock(s_.mu);
    s_.captureEndsAfter = 5;
  }
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  auto failed = waitRow(*p, "R", [](const FeedStatus& r) { return !r.Live && r.Error == "EOF"; });
  ASSERT_TRUE(failed) << "row never showed EOF";
  // Taken when the poll notices the failure, a little after it happened. That is why the bound
  // below is 200 ms and not the full 300 ms delay.
  auto at = Clock::now();
  {
    std::lock_guard lock(s_.mu);
    // Lifted during the retry delay, so the next attempt's capture runs on.
    s_.captureEndsAfter = -1;
  }
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  EXPECT_GE(Clock::now() - at, 200ms) << "retried before the delay";
  EXPECT_GE(log_.count("feed Pulpit: EOF"), 1);
  std::lock_guard lock(s_.mu);
  // Every attempt but the current one must have left its room: with two joins, one leave.
  EXPECT_EQ(s_.leaves, static_cast<int>(s_.joins.size()) - 1) << "an ended attempt did not leave";
}

TEST_F(PublisherTest, AStalledCaptureLeavesLiveWithTheWatchdogsSentenceAndIsRetried) {
  // The sentence expected below names 0.3 seconds, so the second limit, 300 ms, is the one that
  // trips once the five packets have been heard.
  auto p = make(300ms, {600ms, 300ms});
  {
    std::lock_guard lock(s_.mu);
    s_.captureStallsAfter = 5;
    s_.blockLeave = true;  // leaving can take a while; the row must not wait for it
  }
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  ASSERT_TRUE(waitRow(*p, "R", isLive)) << "never live";
  const std::string want = "No sound has come from \"Dante Virtual Soundcard\" for 0.3 seconds.";
  auto failed = waitRow(*p, "R", [&](const FeedStatus& r) { return !r.Live && r.Error == want; });
  ASSERT_TRUE(failed && failed->Error == want) << (failed ? failed->Error : "no row");
  EXPECT_EQ(log_.count("feed Pulpit: " + want), 1);
  {
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(s_.leaves, 0) << "the row waited for the room to be left";
    s_.blockLeave = false;
    // The input is back for the next attempt.
    s_.captureStallsAfter = -1;
    // Leave is asleep on the condition; clearing blockLeave without this call would not wake it.
    s_.changed();
  }
  ASSERT_TRUE(s_.waitFor([&] { return s_.leaves == 1; })) << "the stalled attempt did not leave";
  {
    std::lock_guard lock(s_.mu);
    // Still inside the 300 ms retry delay, so only the first attempt may have joined.
    EXPECT_EQ(s_.joins.size(), 1u) << "the error came after the retry";
  }
  ASSERT_TRUE(s_.waitFor([&] { return s_.joins.size() >= 2; }));
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  int writes = 0;
  {
    std::lock_guard lock(s_.mu);
    writes = s_.writes;
  }
  // Counted from the writes so far, since the stalled attempt has already added its own. Over 100
  // more packets at 2 ms apart take at least 200 ms, which shows sound flowing again.
  ASSERT_TRUE(s_.waitFor([&] { return s_.writes > writes + 100; }));
  auto row = waitRow(*p, "R", isLive);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Live) << row->Error;
  // One line for the whole test: neither the retry nor the recovered feed adds another.
  EXPECT_EQ(log_.count("feed Pulpit: "), 1);
}

TEST_F(PublisherTest, AFeedStoppedWhileItsInputIsQuietEndsSilentlyWithoutWaitingForTheWatchdog) {
  // With both limits at an hour, only the dropped plan can end the quiet capture; if stopping
  // relied on the watchdog, Wait below would hang.
  auto p = make(50ms, {1h, 1h});
  {
    std::lock_guard lock(s_.mu);
    s_.captureStallsAfter = 3;
  }
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  ASSERT_TRUE(s_.waitFor([&] { return s_.writes >= 3; }));
  p->Apply(root_, {});
  p->Wait();
  EXPECT_EQ(log_.count("feed Pulpit:"), 0);
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.activeRooms, 0);
}

TEST_F(PublisherTest, WithoutAnInputEveryAttemptFailsAtOnceWithoutJoining) {
  setDevice("");
  auto p = make(50ms);
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  auto row = waitRow(*p, "R", [](const FeedStatus& r) { return !r.Error.empty(); });
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Live);
  EXPECT_EQ(row->Error, "choose the Dante Virtual Soundcard in Varer settings");
  // Room for about six attempts at 50 ms apart, of which the log has to show three.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(log_.count("feed Pulpit: choose the Dante Virtual Soundcard in Varer settings"), 3);
  {
    std::lock_guard lock(s_.mu);
    // The missing input is noticed before the client is asked, so no token was used.
    EXPECT_TRUE(s_.joins.empty());
  }
  // The device is read at every attempt.
  setDevice("Dante Virtual Soundcard");
  // No new plan is applied: the next retry picks the device up by itself.
  ASSERT_TRUE(waitRow(*p, "R", isLive));
}

// Each failure before the capture leaves a joined room, and the row carries the client's text.
TEST_F(PublisherTest, ClientFailuresAreRecordedAndTheRoomIsLeftOnEveryWayOut) {
  struct Case {
    std::string what;
    std::function<void(Script&)> arrange;
    std::string expect;
    // Whether Join succeeds in this case, and so whether there is a room that must be left.
    bool joined;
  } cases[] = {
      {"join",
       [](Script& s) { s.joinError = Error("the media server refused to let us join (401)"); },
       "the media server refused to let us join (401)", false},
      {"track", [](Script& s) { s.trackError = Error("no track"); }, "no track", true},
      {"publish", [](Script& s) { s.publishError = Error("the media server refused the track"); },
       "the media server refused the track", true},
      {"capture",
       [](Script& s) {
         s.captureEndsAfter = 2;
         s.captureEnd = Error("Unknown input channel c63");
       },
       "Unknown input channel c63", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script& s = s_;
    {
      // The script is shared by all cases, so the errors and counts of the previous one are
      // cleared first. activeRooms is not reset: the previous case has to have brought it back to
      // 0.
      std::lock_guard lock(s.mu);
      s.joinError.reset();
      s.trackError.reset();
      s.publishError.reset();
      s.captureEnd.reset();
      s.captureEndsAfter = -1;
      s.joins.clear();
      s.leaves = 0;
      c.arrange(s);
    }
    auto p = make(50ms);
    p->Apply(root_, {feedPlan("R", "L", 1, "t")});
    auto row = waitRow(*p, "R", [&](const FeedStatus& r) { return r.Error == c.expect; });
    ASSERT_TRUE(row && row->Error == c.expect);
    EXPECT_FALSE(row->Live);
    // A third join means that two attempts have already failed, which is what the two log lines
    // asked for below rest on.
    ASSERT_TRUE(s.waitFor([&] { return s.joins.size() >= 3; })) << "no retries";
    p->Apply(root_, {});
    p->Wait();
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.activeRooms, 0);
    if (c.joined) {
      // Exact only because Wait has returned and no attempt is under way. The join case is left
      // out: it counts joins but never gets a room to leave.
      EXPECT_EQ(s.leaves, static_cast<int>(s.joins.size()));
    }
    EXPECT_GE(log_.count("feed L: " + c.expect), 2);
  }
}

TEST_F(PublisherTest, EmptyPlanRemovesRowsAtOnceAndWaitReturnsOnceRoomsAreLeft) {
  auto p = make();
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t"), feedPlan("S", "Side", 4, "u")});
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  ASSERT_TRUE(waitRow(*p, "S", isLive));
  auto before = log_.lines().size();
  // A different scope from the one the feeds were started with: it is the empty plan that stops
  // them, not the scope passed along with it.
  p->Apply(Scope::background(), {});
  EXPECT_TRUE(p->Status().empty()) << "rows must go at once";
  p->Wait();
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.activeRooms, 0);
  EXPECT_EQ(s_.leaves, 2);
  EXPECT_EQ(log_.lines().size(), before) << "a cancelled feed logged";
}

TEST_F(PublisherTest, AFeedRemovedWhileFailingIsNotLoggedOrRecordedAgain) {
  auto p = make(20ms);
  {
    std::lock_guard lock(s_.mu);
    s_.joinError = Error("refused");
  }
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  // A second join shows that the first attempt has run its course and failed.
  ASSERT_TRUE(s_.waitFor([&] { return s_.joins.size() >= 2; }));
  // Hold the next attempt inside the client, then drop the feed while it is there.
  {
    std::lock_guard lock(s_.mu);
    s_.blockJoin = true;
  }
  auto n = s_.joins.size();
  ASSERT_TRUE(s_.waitFor([&] { return s_.joins.size() > n; }));
  auto logged = log_.count("feed Pulpit:");
  // blockJoin stays set, so only cancelling the attempt's scope gets it out of Join. The client
  // then returns the scope's error and not "refused", and that must not be logged.
  p->Apply(root_, {});
  p->Wait();
  EXPECT_EQ(log_.count("feed Pulpit:"), logged);
  EXPECT_TRUE(p->Status().empty());
}

TEST_F(PublisherTest, CancellingTheApplyScopeStopsTasksSilently) {
  auto p = make();
  auto scope = Scope::background().child();
  p->Apply(scope, {feedPlan("R", "Pulpit", 3, "t")});
  ASSERT_TRUE(waitRow(*p, "R", isLive));
  auto before = log_.lines().size();
  // The plan still holds R here; ending the scope has to be enough to stop the task and have the
  // room left.
  scope.cancel();
  p->Wait();
  EXPECT_EQ(log_.lines().size(), before);
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.activeRooms, 0);
}

TEST_F(PublisherTest, TheLockIsNotHeldDuringAnAttempt) {
  auto p = make();
  {
    std::lock_guard lock(s_.mu);
    s_.blockJoin = true;
  }
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
  // Join records the token before it waits, so from here on the attempt is held inside the client.
  ASSERT_TRUE(s_.waitFor([&] { return !s_.joins.empty(); }));
  // The task sits in the client: the publisher still answers, and takes new plans.
  auto rows = p->Status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Live);
  // Before the first attempt has an outcome the row is already listed, neither live nor failed.
  EXPECT_TRUE(rows[0].Error.empty());
  p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t2"), feedPlan("S", "Side", 1, "u")});
  EXPECT_EQ(p->Status().size(), 2u);
  {
    std::lock_guard lock(s_.mu);
    s_.blockJoin = false;
    s_.changed();
  }
  ASSERT_TRUE(waitRow(*p, "R", isLive));
}

TEST_F(PublisherTest, StatusIsAnEmptyListBeforeAndAfterFeeds) {
  auto p = make();
  EXPECT_TRUE(p->Status().empty());
  p->Apply(root_, {});
  EXPECT_TRUE(p->Status().empty());
  p->Wait();  // nothing to wait for
}

TEST_F(PublisherTest, HostilePlanValuesReachTheCaptureUnchanged) {
  const std::int64_t channels[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  std::vector<FeedPlan> plans;
  int i = 0;
  // The rooms are named room0 to room3, because entries with the same room would replace each
  // other and fewer channels would reach the capture.
  for (auto c : channels) plans.push_back(feedPlan("room" + std::to_string(i++), "L", c, "t"));
  plans.push_back(feedPlan("", std::string(100 * 1024, 'x'), 3, "t"));
  auto p = make();
  p->Apply(root_, plans);
  // Five captures: one for each of the four channels and one for the feed with the blank room name
  // and the 102400-character label.
  ASSERT_TRUE(s_.waitFor([&] { return s_.channels.size() >= 5; }));
  EXPECT_EQ(p->Status().size(), 5u);
  ASSERT_TRUE(waitRow(*p, "", isLive));
  std::lock_guard lock(s_.mu);
  for (auto c : channels) {
    EXPECT_NE(std::find(s_.channels.begin(), s_.channels.end(), c), s_.channels.end()) << c;
  }
}

// A media server from before the single-connection join (livekit-server before 1.9) answers its
// address and its check's with Go's own 404, as this stand-in on the loopback does to every
// request. With the real client, the row and the log line say so in a volunteer's words, every
// attempt, and no other way of joining is tried.
TEST(PublisherOlderServer, TheRowAndTheLogSayTheMediaServerIsTooOld) {
  const std::string sentence =
      "The media server is too old for Belvane: it needs livekit-server 1.9 or later.";
  std::mutex mu;
  std::vector<std::string> paths;
  httplib::Server older;
  older.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      paths.push_back(req.path);
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
  });
  // Bound before the thread starts, so the port is known and connections can already queue. The
  // check on it also comes first, since returning from the test with a running thread would end
  // the process.
  int port = older.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { older.listen_after_bind(); });

  LogLines log;
  PublisherSources src;
  src.ServerURL = [port] { return "ws://127.0.0.1:" + std::to_string(port); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  // No client and no capture are given here, unlike in the fixture's make().
  PublisherOptions opt;
  opt.retryDelay = 100ms;
  auto publisher = newPublisherWith(std::move(src), opt);
  publisher->Apply(Scope::background(), {feedPlan("R", "Pulpit", 3, "t")});
  auto deadline = Clock::now() + 10s;
  // Two lines are awaited so that a retry is covered as well as the first attempt.
  while (Clock::now() < deadline && log.count("feed Pulpit: ") < 2) {
    std::this_thread::sleep_for(10ms);
  }
  // Taken before the empty plan below, which removes the rows at once.
  auto rows = publisher->Status();
  publisher->Apply(Scope::background(), {});
  publisher->Wait();
  older.stop();
  // The thread is joined before any further ASSERT: those return from the test at once, and
  // destroying a thread that is still joinable calls std::terminate.
  serving.join();

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Live);
  EXPECT_EQ(rows[0].Error, sentence);
  auto lines = log.matching("feed Pulpit: ");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.ends_with("feed Pulpit: " + sentence)) << l;
  }
  std::lock_guard lock(mu);
  ASSERT_GE(paths.size(), 2u);
  for (const auto& p : paths) {
    EXPECT_TRUE(p == "/rtc/v1" || p == "/rtc/v1/validate") << "joined another way: " << p;
  }
}

TEST_F(PublisherTest, DestroyingThePublisherStopsItsTasks) {
  {
    // Destroyed at the end of this block with its feed live, with no empty plan and no Wait before
    // it. The destructor itself has to see the room left, or the count below would still be 1.
    auto p = make();
    p->Apply(root_, {feedPlan("R", "Pulpit", 3, "t")});
    ASSERT_TRUE(waitRow(*p, "R", isLive));
  }
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.activeRooms, 0);
}

}  // namespace
}  // namespace belvane
