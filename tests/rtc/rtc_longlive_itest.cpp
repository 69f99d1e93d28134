// A session stays up well past the server's one-minute check of a joining participant, with both
// kinds of token: one that forbids subscribing, and one that leaves it out (on the
// single-connection join the server opens no receiving connection for either).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "rtc/feeder.h"
#include "rtc/room.h"
#include "rtc/rtc_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using rig::Feeder;
using rig::MediaServer;
using rig::Subscribe;

TEST(RtcLongLive, BothKindsOfTokenStayPublishedForMoreThanTwoMinutes) {
  auto server = MediaServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& m = **server;
  auto inside = m.ns().enter();
  rig::PathFirst path(m.binDir());

  struct Feed {
    std::string room;
    Subscribe subscribe;
    std::unique_ptr<rtc::Room> r;
    std::shared_ptr<rtc::LocalSampleTrack> track;
    std::unique_ptr<Feeder> capture;  // last, so that it stops first
  };
  Feed feeds[2];
  feeds[0].room = "long-false";
  feeds[0].subscribe = Subscribe::False;
  feeds[1].room = "long-omitted";
  feeds[1].subscribe = Subscribe::Omitted;
  auto scope = Scope::background().child();
  for (auto& f : feeds) {
    auto r = rtc::Room::Join(scope, m.url(), m.token("bridge", f.room, f.subscribe));
    ASSERT_TRUE(r.ok()) << r.error().message();
    f.r = std::move(*r);
    auto t = rtc::LocalSampleTrack::Create({"audio/opus", 48000, 2, "", {}});
    ASSERT_TRUE(t.ok());
    f.track = *t;
    auto p = f.r->PublishTrack(scope, *f.track, {"Lectern", rtc::TrackSource::Microphone});
    ASSERT_TRUE(p.ok()) << p.error().message();
    f.capture = std::make_unique<Feeder>(*f.track, 3);
  }
  EXPECT_FALSE(feeds[0].r->subscriberPrimary());
  EXPECT_FALSE(feeds[1].r->subscriberPrimary());

  // The server removes a participant whose primary connection never completes after a minute,
  // and one whose data channels never open 10-20 s after ICE; stay well past both.
  std::this_thread::sleep_for(125s);
  for (auto& f : feeds) {
    SCOPED_TRACE(f.room);
    EXPECT_FALSE(f.r->ended().has_value()) << f.r->ended()->message();
    auto ps = m.participants(f.room);
    ASSERT_TRUE(ps.ok()) << ps.error().message();
    const Json* me = rig::findParticipant(*ps, "bridge");
    ASSERT_NE(me, nullptr) << "the server dropped the participant";
    EXPECT_EQ(me->value("state", ""), "ACTIVE");
    ASSERT_EQ((*me)["tracks"].size(), 1u);
    EXPECT_EQ((*me)["tracks"][0].value("name", ""), "Lectern");
  }
  // Still heard after two minutes.
  for (auto& f : feeds) {
    SCOPED_TRACE(f.room);
    auto sub = m.subscriber(scope, f.room, "Lectern", 3);
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    Json summary;
    rig::readJsonLines((*sub)->stdoutFd(), Clock::now() + 30s, [&](const Json& j) {
      if (j.value("event", "") == "summary" || j.value("event", "") == "error") {
        summary = j;
        return false;
      }
      return true;
    });
    EXPECT_NEAR(summary.value("dominantHz", 0), 600, 10) << summary.dump();
    (*sub)->wait();
  }
  for (auto& f : feeds) {
    // About 50 packets a second for the whole time: nothing stopped the writes.
    EXPECT_GT(f.capture->written(), 50 * 125) << f.room;
    f.r->Leave(rtc::DisconnectReason::ClientInitiated);
  }
}

}  // namespace
}  // namespace belvane
