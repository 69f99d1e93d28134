// The real-time client against a real livekit-server and a real subscriber, in a namespace of
// the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/fd.h"
#include "feeds/audio.h"
#include "rtc/feeder.h"
#include "rtc/room.h"
#include "rtc/rtc_rig.h"
#include "rtc/rtp_sender.h"
#include "rtc/server_suite.h"
#include "support/rtp_sniffer.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using rig::Feeder;
using rig::MediaServer;
using rig::Subscribe;

// The 48000 is the RTP clock rate: one millisecond of audio is 48 timestamp ticks, the factor the
// RTP timestamp test multiplies by.
const rtc::CodecCapability kOpus{"audio/opus", 48000, 2, "", {}};

// What one subscriber reported about one track. A failure to start it and an error event both land
// in `error`, so callers check that for being empty before they trust the other fields.
struct Heard {
  bool trackSeen = false;
  std::string name, source, mimeType, identity;
  Json summary;
  std::string error;
};

// Starts a subscriber as a separate process for the room and track, then follows the JSON lines on
// its stdout until a summary or an error arrives. It asserts nothing itself; failures come back in
// the result for the test to report.
Heard listen(const MediaServer& server, const std::string& room, const std::string& track,
             double seconds) {
  Heard h;
  auto scope = Scope::background().child();
  auto sub = server.subscriber(scope, room, track, seconds);
  if (!sub.ok()) {
    h.error = sub.error().message();
    return h;
  }
  // The deadline leaves 30 s on top of the listening time for starting up and finding the track:
  // 10 s of listening gives 40 s in all. The cast drops a fraction of a second.
  rig::readJsonLines((*sub)->stdoutFd(),
                     Clock::now() + std::chrono::seconds(30 + static_cast<int>(seconds)),
                     [&](const Json& j) {
                       // A summary or an error is the last event of interest, so the handler
                       // returns false there. Other events, unknown ones included, return true and
                       // reading goes on.
                       auto ev = j.value("event", "");
                       if (ev == "track") {
                         h.trackSeen = true;
                         h.name = j.value("name", "");
                         h.source = j.value("source", "");
                         h.mimeType = j.value("mimeType", "");
                         h.identity = j.value("identity", "");
                       } else if (ev == "summary") {
                         h.summary = j;
                         return false;
                       } else if (ev == "error") {
                         h.error = j.value("message", "");
                         return false;
                       }
                       return true;
                     });
  // The scope the subscriber was started under is cancelled before the wait, so one that is still
  // running when reading stops at the deadline is told to end instead of being waited for.
  scope.cancel();
  (*sub)->wait();
  return h;
}

// Tests with this fixture share one static server, so each picks room names of its own to keep its
// participants apart from those of other tests.
class RtcTest : public rig::ServerSuite {
 protected:
  // Signs a new token for each call and joins with it. Being static, it can also be called from
  // the lambdas without captures in the table of session endings. The returned room is owned by
  // the caller, and dropping the result destroys it.
  static Result<std::unique_ptr<rtc::Room>> join(const std::string& identity,
                                                 const std::string& room,
                                                 Subscribe subscribe = Subscribe::False) {
    return rtc::Room::Join(Scope::background(), server_->url(),
                           server_->token(identity, room, subscribe));
  }
};

// Both kinds of token the church service may issue. On the single-connection join the server
// never opens a second connection, whatever the token allows.
class RtcTokenKind : public RtcTest, public ::testing::WithParamInterface<Subscribe> {};

// Follows one track through its whole life: joined, published, heard by a subscriber, listed by
// the server, then gone after the leave. The feeder writes in the background meanwhile, and its
// end is how the leave is seen from the writing side.
TEST_P(RtcTokenKind, PublishedMicrophoneTrackIsHeardAndLeavesAtOnce) {
  const Subscribe subscribe = GetParam();
  // The two token kinds get separate rooms, and identities built from them, so the participant
  // lists of one run can't satisfy the checks of the other.
  const std::string room = subscribe == Subscribe::False ? "kind-false" : "kind-omitted";
  auto joined = join("bridge-" + room, room, subscribe);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto& r = **joined;
  EXPECT_EQ(r.name(), room);
  EXPECT_EQ(r.identity(), "bridge-" + room);
  EXPECT_FALSE(r.subscriberPrimary());

  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok()) << track.error().message();
  auto pub = r.PublishTrack(Scope::background(), **track, {"Pulpit", rtc::TrackSource::Microphone});
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  // The number picks the tone the subscriber should hear, 200 Hz for each step: 3 is expected at
  // 600 Hz here, while later tests use 4 for 800 Hz and 2 for 400 Hz.
  Feeder feed(**track, 3);

  auto heard = listen(*server_, room, "Pulpit", 10);
  ASSERT_TRUE(heard.error.empty()) << heard.error;
  ASSERT_TRUE(heard.trackSeen);
  EXPECT_EQ(heard.name, "Pulpit");
  EXPECT_EQ(heard.source, "microphone");
  EXPECT_EQ(heard.identity, "bridge-" + room);
  // The fallback values in these checks are chosen to fail: a summary without `dominantHz` counts
  // as 0, far outside 590 to 610, and one without `maxSilentMs` counts as 1000, over the limit of
  // 100.
  EXPECT_NEAR(heard.summary.value("dominantHz", 0), 600, 10) << heard.summary.dump();
  EXPECT_GE(heard.summary.value("audioMs", 0), 10000);
  EXPECT_LE(heard.summary.value("maxSilentMs", 1000), 100) << heard.summary.dump();
  EXPECT_LE(heard.summary.value("maxArrivalGapMs", 1000), 100) << heard.summary.dump();

  // The server's own view, without WebRTC.
  auto ps = server_->participants(room);
  ASSERT_TRUE(ps.ok()) << ps.error().message();
  const Json* me = rig::findParticipant(*ps, "bridge-" + room);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->value("state", ""), "ACTIVE");
  // The size is asserted before the first element is read, and it also shows that publishing once
  // made exactly one track.
  ASSERT_EQ((*me)["tracks"].size(), 1u);
  const Json& t = (*me)["tracks"][0];
  EXPECT_EQ(t.value("name", ""), "Pulpit");
  EXPECT_EQ(t.value("type", ""), "AUDIO");
  EXPECT_EQ(t.value("source", ""), "MICROPHONE");
  EXPECT_EQ(t.value("mime_type", ""), "audio/opus");
  // The fallback is true, so the server has to state outright that the track isn't muted.
  EXPECT_FALSE(t.value("muted", true));
  // The feeder must still be writing here; otherwise the end seen further down could have come
  // from something earlier than the leave.
  EXPECT_FALSE(feed.end().has_value());

  // Taken before the leave, so the 3 s limit below covers `Leave` itself as well as the wait of up
  // to 2 s for the server's list.
  auto before = Clock::now();
  r.Leave(rtc::DisconnectReason::ClientInitiated);
  auto gone = server_->waitParticipants(room, 2s, [&](const std::vector<Json>& list) {
    return rig::findParticipant(list, "bridge-" + room) == nullptr;
  });
  // The wait can also finish by running out of time, so the list it returned is searched once
  // more.
  EXPECT_EQ(rig::findParticipant(gone, "bridge-" + room), nullptr)
      << "still listed 2 s after leaving";
  EXPECT_LT(Clock::now() - before, 3s);
  // The capture learns it through the next write.
  auto end = feed.waitEnd(2s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message(), "the room was left");
  // Writes to the track directly, without the feeder, to show that the track itself refuses
  // samples after the leave.
  std::vector<std::uint8_t> frame(40, 0xf8);
  EXPECT_FALSE((*track)->WriteSample({frame, 20ms}).ok());
}

// The names are spelled out because GoogleTest puts them into the test names, where they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tokens, RtcTokenKind,
                         ::testing::Values(Subscribe::False, Subscribe::Omitted),
                         [](const auto& info) {
                           return std::string(info.param == Subscribe::False ? "CannotSubscribe"
                                                                             : "SubscribeLeftOut");
                         });

// Each token is wrong in one way, so the reason the server gives can be tied to that one defect.
// The message must carry the reason but nothing that would let a reader of the logs use the token.
TEST_F(RtcTest, RefusalsShowTheServersReasonWithoutTheToken) {
  // Token times are set relative to now. The expired one ran out an hour ago, too far back for a
  // small clock allowance to matter, and the one without a room is good for another 600 s, so its
  // age can't be the cause of the refusal.
  long now = static_cast<long>(std::time(nullptr));
  struct Case {
    // `expect` is a part of the server's own wording. It may name the API key, as the unknown key
    // case does, since only the token has to stay out of the message.
    std::string what, token, expect;
  } cases[] = {
      {"wrong secret", rig::roomToken(MediaServer::kKey, "not-the-secret-of-this-server", "x", "r"),
       "invalid token"},
      {"unknown key", rig::roomToken("APIsomebodyElse", MediaServer::kSecret, "x", "r"),
       "invalid API key: APIsomebodyElse"},
      {"expired",
       rig::signJwt(MediaServer::kSecret, {{"iss", MediaServer::kKey},
                                           {"sub", "x"},
                                           {"nbf", now - 7200},
                                           {"exp", now - 3600},
                                           {"video", {{"room", "r"}, {"roomJoin", true}}}}),
       "expired"},
      {"no room",
       rig::signJwt(MediaServer::kSecret, {{"iss", MediaServer::kKey},
                                           {"sub", "x"},
                                           {"exp", now + 600},
                                           {"video", {{"roomJoin", true}}}}),
       "no room name"},
      {"not a JWT", "garbage", "invalid authorization token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rtc::Room::Join(Scope::background(), server_->url(), c.token);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    EXPECT_NE(msg.find("refused"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    // The word "garbage" has 7 characters and is skipped here; the signed tokens are far longer.
    if (c.token.size() > 16) {
      EXPECT_EQ(msg.find(c.token), std::string::npos) << msg;
      // Looks for the signature alone, the part after the last dot, in case the message quotes
      // only a piece of the token: "a.b.c" would give "c".
      EXPECT_EQ(msg.find(c.token.substr(c.token.rfind('.') + 1)), std::string::npos) << msg;
    }
  }
}

TEST_F(RtcTest, UnreachableOrMalformedServerAddressesFail) {
  // The token is a proper one, so the failure comes from the address alone. The same holds for the
  // ftp address below, which is turned down for its scheme.
  auto down = rtc::Room::Join(Scope::background(), "ws://127.0.0.1:7999", server_->token("x", "r"));
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("couldn't reach the media server"), std::string::npos)
      << down.error().message();
  auto bad = rtc::Room::Join(Scope::background(), "ftp://127.0.0.1:7880", server_->token("x", "r"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("not a ws:// or wss:// address"), std::string::npos);
  // The scope is cancelled before the join starts. Address and token are both good, so the
  // cancellation is the only thing left to report.
  auto cancelled = Scope::background().child();
  cancelled.cancel();
  auto c = rtc::Room::Join(cancelled, server_->url(), server_->token("x", "r"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context canceled");
}

// The ways a session ends from the server's side; each makes the next write fail with why.
TEST_F(RtcTest, SessionEndedByTheServerFailsTheNextWrite) {
  // `act` ends the session from outside while the feeder is writing, and `expect` is a part of the
  // reason the next write must then give.
  struct Case {
    std::string what;
    std::function<void(const std::string& room, const std::string& identity)> act;
    std::string expect;
  } cases[] = {
      {"participant removed",
       [](const std::string& room, const std::string& identity) {
         auto r = server_->http("POST",
                                "http://127.0.0.1:7880/twirp/livekit.RoomService/RemoveParticipant",
                                rig::adminToken(MediaServer::kKey, MediaServer::kSecret, room),
                                Json{{"room", room}, {"identity", identity}}.dump());
         ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
       },
       "the media server ended the session"},
      {"same identity joined elsewhere",
       [](const std::string& room, const std::string& identity) {
         // The second room lives only inside this lambda. The pause keeps it joined for half a
         // second, time for the server to put out the first session, before it is destroyed on
         // return.
         auto other = join(identity, room);
         ASSERT_TRUE(other.ok());
         std::this_thread::sleep_for(500ms);
       },
       "same identity"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives "ended-1" and "ended-2", so the second case doesn't meet participants left over from
    // the first.
    std::string room = "ended-" + std::to_string(++n);
    auto r = join("pub", room);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto track = rtc::LocalSampleTrack::Create(kOpus);
    ASSERT_TRUE(track.ok());
    ASSERT_TRUE(
        (*r)->PublishTrack(Scope::background(), **track, {"L", rtc::TrackSource::Microphone}).ok());
    Feeder feed(**track, 1);
    // Lets the feeder write for a while and checks that nothing has ended yet, so the end found
    // below is the work of `act`.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(feed.end().has_value());
    c.act(room, "pub");
    auto end = feed.waitEnd(5s);
    ASSERT_TRUE(end.has_value()) << "writes still succeed";
    EXPECT_NE(end->message().find(c.expect), std::string::npos) << end->message();
    ASSERT_TRUE((*r)->ended().has_value());
    // The reason has two ways out, the failed write and the room's `ended()`, and both must tell
    // the same story.
    EXPECT_EQ((*r)->ended()->message(), end->message());
  }
}

// The media server going away closes the signalling: the next write says so.
TEST(RtcServerGone, AStoppedServerFailsTheNextWrite) {
  // Starts a server of its own, because stopping the one the fixture shares would take it away
  // from the other tests.
  auto server = MediaServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // There is no fixture here to lean on, so the test enters the server's network namespace itself
  // before joining. The result is held in a local to last until the test ends.
  auto inside = (*server)->ns().enter();
  rig::PathFirst path((*server)->binDir());
  auto r = rtc::Room::Join(Scope::background(), (*server)->url(), (*server)->token("pub", "gone"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(
      (*r)->PublishTrack(Scope::background(), **track, {"L", rtc::TrackSource::Microphone}).ok());
  Feeder feed(**track, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(feed.end().has_value());
  (*server)->stopServer();
  auto end = feed.waitEnd(10s);
  ASSERT_TRUE(end.has_value()) << "writes still succeed with the server gone";
  EXPECT_NE(end->message().find("signalling connection to the media server closed"),
            std::string::npos)
      << end->message();
}

// SRTP leaves RTP headers readable: the timestamps on the wire follow the written durations.
TEST_F(RtcTest, RtpTimestampsAdvanceByEachSamplesDurationAt48kHz) {
  // Sends one packet again and again with differing stated durations, then reads the RTP headers
  // off the wire. Each timestamp step has to match the duration written for the packet before it.
  auto r = join("rtp", "rtp-room");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(
      (*r)->PublishTrack(Scope::background(), **track, {"L", rtc::TrackSource::Microphone}).ok());

  // Our packets towards the server's media ports, as the loopback delivers them.
  testsupport::RtpSniffer sniff(server_->ns(), testsupport::RtpSniffer::Traffic::ToServer);
  // The sniffer is opened after publishing but before the first write, so the first packet it
  // catches is the first one written. The matching of packets to durations below depends on that.
  ASSERT_TRUE(sniff.ok()) << std::strerror(errno);

  // One real 20 ms Opus packet, sent with varying durations.
  std::vector<std::uint8_t> frame;
  {
    // Returning an error from the callback stops the capture after its first packet. That error is
    // expected, so the result is discarded, and the check that `frame` isn't empty decides whether
    // it worked.
    auto scope = Scope::background().child();
    (void)Capture(scope, "Dante Virtual Soundcard", 2, [&](const OpusPacket& p) {
      frame = p.Data;
      return Result<void>(Error("enough"));
    });
  }
  ASSERT_FALSE(frame.empty());
  // One round is 10 packets and 350 ms; the three rounds written below make 30 packets in a little
  // over a second.
  const std::vector<int> durationsMs = {20, 20, 40, 20, 60, 10, 20, 120, 20, 20};
  // Sleeping for each stated duration keeps the writes at the pace of real audio, while the main
  // thread waits for the packets to show up.
  std::thread writer([&] {
    for (int round = 0; round < 3; ++round) {
      for (int ms : durationsMs) {
        ASSERT_TRUE((*track)->WriteSample({frame, std::chrono::milliseconds(ms)}).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
  });
  testsupport::waitUntil([&] { return sniff.copy().size() >= 3 * durationsMs.size(); }, 5s);
  writer.join();
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;  // sequence number, timestamp
  for (const auto& p : sniff.copy()) seen.emplace_back(p.seq, p.ts);
  // Eleven packets give ten steps, enough to cover every entry of the table once.
  ASSERT_GE(seen.size(), durationsMs.size() + 1);
  // Line the packets up with the durations written: successive sequence numbers, and the first
  // packet on the wire is the first one written (nothing before it was published).
  int checked = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // The sum is cut back to 16 bits so that 65535 is followed by 0 and a wrap isn't taken for a
    // lost packet.
    ASSERT_EQ(static_cast<std::uint16_t>(seen[i - 1].first + 1), seen[i].first)
        << "lost or reordered";
    // Unsigned subtraction gives the right step even when the 32-bit timestamp wraps between two
    // packets.
    std::uint32_t delta = seen[i].second - seen[i - 1].second;
    // The step up to packet i belongs to the packet before it. For i = 3 that is entry 2, 40 ms,
    // so 40 * 48 = 1920 ticks; for i = 11 the index is back at 0 and 20 ms gives 960.
    EXPECT_EQ(delta, static_cast<std::uint32_t>(durationsMs[(i - 1) % durationsMs.size()] * 48))
        << "packet " << i;
    ++checked;
  }
  EXPECT_GE(checked, static_cast<int>(durationsMs.size()));
}

// Every thread, descriptor and socket of a connection goes away with it.
TEST_F(RtcTest, ThreadsAndDescriptorsReturnAfterManyJoins) {
  std::vector<std::uint8_t> frame(40, 0xf8);
  // One whole connection from join to leave. The room and the track are locals, so both are
  // destroyed before the next round starts.
  auto cycle = [&](int i) {
    // Both kinds of token.
    auto r = join("cycle", "cycle-room", i % 2 == 0 ? Subscribe::False : Subscribe::Omitted);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto track = rtc::LocalSampleTrack::Create(kOpus);
    ASSERT_TRUE(track.ok());
    auto pub =
        (*r)->PublishTrack(Scope::background(), **track, {"L", rtc::TrackSource::Microphone});
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    for (int k = 0; k < 10; ++k) ASSERT_TRUE((*track)->WriteSample({frame, 20ms}).ok());
    (*r)->Leave(rtc::DisconnectReason::ClientInitiated);
  };
  // Warm-up rounds, two of each token kind, so that threads and descriptors created once and kept
  // for the process are already part of the baseline.
  for (int i = 0; i < 4; ++i) cycle(i);
  std::this_thread::sleep_for(1s);
  int threads = rig::threadCount();
  int fds = rig::fdCount();
  // Twenty more rounds make a small leak plain: one thread left behind by each join would end up
  // 20 above the baseline.
  for (int i = 0; i < 20; ++i) cycle(i);
  // Idle threads of GLib's shared pools may linger a moment before they go.
  auto deadline = Clock::now() + 20s;
  // Both counts must be down at the same moment to stop early. Falling below the baseline is fine,
  // since it may itself have included idle threads.
  while (Clock::now() < deadline && (rig::threadCount() > threads || rig::fdCount() > fds)) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(rig::threadCount(), threads);
  EXPECT_LE(rig::fdCount(), fds);
}

// The sequence number wraps from 65535 to 0 a second into the stream: the server takes the
// packets across it and a real subscriber hears the feed without a gap.
TEST_F(RtcTest, TheSequenceNumberWrapsWithoutAGap) {
  auto r = join("wrap", "wrap-room");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok());
  // Numbering starts at 65385, so the 151st packet carries 65535 and the 152nd carries 0.
  rtc::setFirstSequenceForTesting(65535 - 150);  // 3 s of packets before the wrap
  auto pub = (*r)->PublishTrack(Scope::background(), **track, {"W", rtc::TrackSource::Microphone});
  // The override is cleared right after publishing and before the result is checked, so a failed
  // publish can't leave it in force for later tests.
  rtc::setFirstSequenceForTesting(std::nullopt);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  Feeder feed(**track, 4);
  auto heard = listen(*server_, "wrap-room", "W", 6);
  ASSERT_TRUE(heard.error.empty()) << heard.error;
  EXPECT_GT(feed.written(), 150) << "the stream crossed the wrap";
  EXPECT_NEAR(heard.summary.value("dominantHz", 0), 800, 10) << heard.summary.dump();
  EXPECT_GE(heard.summary.value("audioMs", 0), 6000);
  EXPECT_LE(heard.summary.value("maxSilentMs", 1000), 100) << heard.summary.dump();
  EXPECT_FALSE(feed.end().has_value());
}

// A sender reports every second while it sends, and leaving ends its stream with a goodbye over
// RTCP (a receiver report opens that compound) before the connection goes.
TEST_F(RtcTest, LeavingSaysGoodbyeOverRtcp) {
  auto r = join("bye", "bye-room");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(
      (*r)->PublishTrack(Scope::background(), **track, {"B", rtc::TrackSource::Microphone}).ok());
  testsupport::RtpSniffer sniff(server_->ns(), testsupport::RtpSniffer::Traffic::ToServer);
  ASSERT_TRUE(sniff.ok()) << std::strerror(errno);
  std::vector<std::uint8_t> frame(40, 0xf8);
  // 125 writes of 20 ms take 2.5 s, long enough for reports that come every second.
  for (int i = 0; i < 125; ++i) {
    ASSERT_TRUE((*track)->WriteSample({frame, 20ms}).ok());
    std::this_thread::sleep_for(20ms);
  }
  auto streams = sniff.streamsToServer();
  // One published track must show up as one stream; its SSRC is then the one that every report has
  // to carry.
  ASSERT_EQ(streams.size(), 1u);
  const std::uint32_t ssrc = streams[0];
  // This copy also serves as the mark for what comes later: anything beyond its size was sent
  // after it was taken, which is how the wait below recognises the goodbye.
  auto before = sniff.rtcpToServer();
  ASSERT_FALSE(before.empty()) << "no sender report in 2.5 s";
  for (const auto& h : before) {
    EXPECT_EQ(h.type, 200) << "only sender reports while sending";
    EXPECT_EQ(h.ssrc, ssrc);
  }
  (*r)->Leave(rtc::DisconnectReason::ClientInitiated);
  testsupport::waitUntil([&] { return sniff.rtcpToServer().size() > before.size(); }, 2s);
  auto after = sniff.rtcpToServer();
  ASSERT_GT(after.size(), before.size()) << "nothing was said on leaving";
  // 201 is the receiver report that opens the compound. SRTCP leaves only that first header and
  // its SSRC readable and encrypts the rest, so the goodbye is recognised by its opening.
  EXPECT_EQ(after.back().type, 201);
  EXPECT_EQ(after.back().ssrc, ssrc);
}

// The local UDP ports of this process's sockets, as the namespace's table lists them.
std::set<int> ownUdpPorts() {
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[256] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      // `readlink` adds no terminator, so its returned length sets the string's size. When it
      // fails, as for "." and "..", the string is empty and doesn't match below.
      ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      std::string l(link, n > 0 ? static_cast<std::size_t>(n) : 0);
      // Cuts the number out of "socket:[12345]": 8 characters go in front and 1 behind, so 14 - 9
      // leaves the 5 digits.
      if (l.rfind("socket:[", 0) == 0) inodes.insert(l.substr(8, l.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    // Drops the row of column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      // The inode is the tenth field when split at blanks, because pairs such as the two queue
      // sizes are joined by a colon and read as one.
      std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      // The address is written as hex "ADDRESS:PORT", so "0100007F:1F90" gives 0x1F90, port 8080.
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The bridge's media ports are cut off both ways while its signalling (TCP on loopback) stays
// up: the connection ends by itself within the consent timeout (30 s), whichever side notices
// first, and a new connection on new ports is heard again at once, the old ports still cut off.
TEST_F(RtcTest, AMediaPathCutOffEndsTheConnectionAndANewOneIsHeard) {
  auto r = join("cut", "cut-room");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto track = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(
      (*r)->PublishTrack(Scope::background(), **track, {"Cut", rtc::TrackSource::Microphone}).ok());
  auto feed = std::make_unique<Feeder>(**track, 2);
  std::this_thread::sleep_for(500ms);
  // Read while only the first connection exists, so the ports of the later one can't get into the
  // list that is cut off.
  auto ports = ownUdpPorts();
  ASSERT_FALSE(ports.empty());
  std::string set;
  for (int p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
  const auto& ns = server_->ns();
  ASSERT_TRUE(ns.exec({"/usr/sbin/nft", "add", "table", "inet", "cut"}).ok());
  // Deleting the table takes its chains and rules with it, so this one command undoes the whole
  // cut.
  auto cleanup = [&] { (void)ns.exec({"/usr/sbin/nft", "delete", "table", "inet", "cut"}); };
  // Incoming packets carry our port as their destination and outgoing ones as their source, hence
  // `dport` on input and `sport` on output. The chains accept by default, so only UDP on the
  // listed ports is dropped.
  for (const auto& [chain, hook, dir] :
       {std::tuple{"in", "input", "dport"}, std::tuple{"out", "output", "sport"}}) {
    auto made = ns.exec({"/usr/sbin/nft", "add chain inet cut " + std::string(chain) +
                                              " { type filter hook " + hook + " priority 0; }"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    auto rule = ns.exec({"/usr/sbin/nft", "add rule inet cut " + std::string(chain) + " udp " +
                                              dir + " { " + set + " } drop"});
    ASSERT_TRUE(rule.ok()) << rule.error().message();
  }
  const auto cut = Clock::now();
  // 35 s leaves some room beyond the 30 s consent timeout.
  auto end = feed->waitEnd(35s);
  // A failed ASSERT returns from the test at once, so the table has to be removed before it.
  if (!end.has_value()) cleanup();
  ASSERT_TRUE(end.has_value()) << "still writing 35 s after the media path was cut";
  const auto noticed = Clock::now() - cut;
  // Ours (consent lost) or the server's ICE timeout: both end the session with a reason.
  const bool ours = end->message() == "The media server stopped answering the audio of \"Cut\".";
  EXPECT_TRUE(ours || end->message().find("media server") != std::string::npos) << end->message();
  std::cerr << "cut off noticed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
            << " ms: " << end->message() << "\n";
  // The feeder is held by pointer so that it can be stopped here, before its room is left, while
  // the rest of the test goes on.
  feed.reset();
  (*r)->Leave(rtc::DisconnectReason::ClientInitiated);

  // The retry: a new connection, on new ports, while the old ones stay cut off.
  const auto again = Clock::now();
  auto r2 = join("cut", "cut-room");
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  auto track2 = rtc::LocalSampleTrack::Create(kOpus);
  ASSERT_TRUE(track2.ok());
  ASSERT_TRUE(
      (*r2)
          ->PublishTrack(Scope::background(), **track2, {"Cut", rtc::TrackSource::Microphone})
          .ok());
  Feeder feed2(**track2, 2);
  auto heard = listen(*server_, "cut-room", "Cut", 2);
  // Comes after the listening, so the old ports stay cut off throughout, and before the checks, so
  // a failing one can't leave the rules in place.
  cleanup();
  ASSERT_TRUE(heard.error.empty()) << heard.error;
  EXPECT_NEAR(heard.summary.value("dominantHz", 0), 400, 10) << heard.summary.dump();
  // The 17 s span everything since the retry began: joining, publishing, starting the subscriber
  // and its 2 s of listening.
  EXPECT_LT(Clock::now() - again, 15s + 2s) << "heard again within 15 s (and 2 s of listening)";
}

}  // namespace
}  // namespace belvane
