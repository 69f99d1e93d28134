// The lean connection's own media pieces, checked against independent implementations: our
// SRTP and SRTCP against libsrtp2's receiver, our DTLS against itself in both roles (and against a
// certificate that doesn't match), our descriptions against the shapes LiveKit's server sends.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "rtc/dtls.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

namespace belvane::rtc {
namespace {

// The sizes are those of an SRTP master key and salt for AES-128 in counter mode.
struct Keys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 14> salt{};
};

Keys randomKeys() {
  Keys k;
  RAND_bytes(k.key.data(), 16);
  RAND_bytes(k.salt.data(), 14);
  return k;
}

// libsrtp2's receiver for what our sender protects with `k`.
class Receiver {
 public:
  explicit Receiver(const Keys& k) {
    // libsrtp2 must be initialised once before any session is made; the function-level static does
    // that on the first Receiver and is shared by the later ones.
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    // libsrtp2 takes the master key and salt as one block of 30 bytes, key first.
    std::memcpy(master_, k.key.data(), 16);
    std::memcpy(master_ + 16, k.salt.data(), 14);
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // Any SSRC is accepted on arrival, so the receiver needn't be told which one the packets
    // carry.
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = master_;
    // Packets up to this far behind the newest are still judged for replay; a repeated one is
    // refused.
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Receiver() { srtp_dealloc(session_); }
  // The plain packet, or empty when libsrtp refuses it.
  std::vector<std::uint8_t> rtp(std::vector<std::uint8_t> p) {
    // libsrtp2 decrypts in place, hence the copy taken by value. `len` goes in as the protected
    // length and comes out as the plain one, and the resize then cuts off the authentication tag.
    int len = static_cast<int>(p.size());
    if (srtp_unprotect(session_, p.data(), &len) != srtp_err_status_ok) return {};
    p.resize(static_cast<std::size_t>(len));
    return p;
  }
  std::vector<std::uint8_t> rtcp(std::vector<std::uint8_t> p) {
    // RTCP needs its own call because a protected report ends with an index word as well as the
    // tag, and both are taken off here.
    int len = static_cast<int>(p.size());
    if (srtp_unprotect_rtcp(session_, p.data(), &len) != srtp_err_status_ok) return {};
    p.resize(static_cast<std::size_t>(len));
    return p;
  }

 private:
  unsigned char master_[30]{};
  srtp_t session_ = nullptr;
};

// Builds a 12-byte header without CSRCs or extension, with its multi-byte fields in network order
// and a fixed SSRC, then a payload that depends on the sequence number, so that neighbouring
// packets differ.
std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ts, std::size_t payload) {
  std::vector<std::uint8_t> p(12 + payload);
  p[0] = 0x80;
  p[1] = 111;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[4] = static_cast<std::uint8_t>(ts >> 24);
  p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8);
  p[7] = static_cast<std::uint8_t>(ts);
  p[8] = 0x12;
  p[9] = 0x34;
  p[10] = 0x56;
  p[11] = 0x78;
  for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(i * 7 + seq);
  return p;
}

// Protected by us and taken back by libsrtp2: every packet across the sequence number's wrap
// (where the rollover counter moves on), of every size an Opus frame has.
TEST(LeanSrtp, RtpPacketsAcrossTheSequenceWrapUnprotectWithLibsrtp) {
  Keys k = randomKeys();
  auto ours = SrtpProtect::Make(SrtpProtect::Kind::Rtp, k.key, k.salt);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  Receiver theirs(k);
  // Counting from 65500, the packet at i = 36 gets sequence number 0. The sender's rollover
  // counter must step there, because it is part of what the tag covers: otherwise libsrtp2 would
  // refuse every packet from that one on.
  std::uint16_t seq = 65500;
  for (int i = 0; i < 200; ++i, ++seq) {
    SCOPED_TRACE(i);
    // The timestamp moves by 960 a packet, 20 ms at 48 kHz. The payload sizes jump about between 1
    // and 1275 bytes: 1, 38, 75, and at i = 35 back to 21.
    auto plain = rtpPacket(seq, 960u * static_cast<std::uint32_t>(i), 1 + (i * 37) % 1275);
    // protect works in place: the buffer holds the plain packet at its start and spare room for
    // what protection adds, and the second argument says where the plain packet ends.
    std::vector<std::uint8_t> buf(plain.size() + SrtpProtect::kRtpOverhead);
    std::copy(plain.begin(), plain.end(), buf.begin());
    std::size_t n = (*ours)->protect(buf, plain.size());
    ASSERT_EQ(n, plain.size() + SrtpProtect::kRtpOverhead);
    buf.resize(n);
    EXPECT_NE(std::vector<std::uint8_t>(buf.begin() + 12, buf.begin() + 12 + 8),
              std::vector<std::uint8_t>(plain.begin() + 12, plain.begin() + 12 + 8))
        << "the payload went out in the clear";
    ASSERT_EQ(theirs.rtp(buf), plain);
  }
}

TEST(LeanSrtp, SenderReportsUnprotectWithLibsrtp) {
  Keys k = randomKeys();
  auto ours = SrtpProtect::Make(SrtpProtect::Kind::Rtcp, k.key, k.salt);
  ASSERT_TRUE(ours.ok());
  Receiver theirs(k);
  // Several reports go through one session because each needs a new index; one sent under an old
  // index would be refused as a replay.
  for (int i = 0; i < 5; ++i) {
    // The length field counts 32-bit words less one: 6 means 7 words, or 28 bytes, which is these
    // 8 and the 20 added below.
    std::vector<std::uint8_t> plain = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78};
    for (int b = 0; b < 20; ++b) plain.push_back(static_cast<std::uint8_t>(b + i));
    std::vector<std::uint8_t> buf(plain.size() + SrtpProtect::kRtcpOverhead);
    std::copy(plain.begin(), plain.end(), buf.begin());
    std::size_t n = (*ours)->protect(buf, plain.size());
    ASSERT_EQ(n, plain.size() + SrtpProtect::kRtcpOverhead);
    buf.resize(n);
    ASSERT_EQ(theirs.rtcp(buf), plain) << "report " << i;
  }
}

// protect reports a refusal by returning 0, so callers must check for that before sending the
// buffer.
TEST(LeanSrtp, PacketsThatDontFitAreRefused) {
  Keys k = randomKeys();
  auto rtp = SrtpProtect::Make(SrtpProtect::Kind::Rtp, k.key, k.salt);
  ASSERT_TRUE(rtp.ok());
  std::vector<std::uint8_t> buf(40);
  EXPECT_EQ((*rtp)->protect(buf, 11), 0u) << "shorter than a header";
  // The tag takes 10 bytes, and 31 + 10 is one more than the buffer's 40.
  EXPECT_EQ((*rtp)->protect(buf, 31), 0u) << "no room for the tag";
  // The count makes the header 12 + 15 * 4 = 72 bytes, against a packet of 20. Room for the tag is
  // not the cause here, since 30 bytes fit in 40.
  buf[0] = 0x8f;  // fifteen CSRCs: a header longer than the packet
  EXPECT_EQ((*rtp)->protect(buf, 20), 0u);
}

// Two of our DTLS ends joined by queues, as the ICE transport would join them.
struct Pair {
  // Datagrams wait here until run delivers them, so a test can look at them or drop them in
  // between, and neither end is called from inside the other's send.
  std::deque<std::vector<std::uint8_t>> toServer, toClient;
  std::vector<std::uint8_t> serverGot;
  std::unique_ptr<Dtls> client, server;

  Pair() {
    // The callbacks capture `this`, so a Pair must stay where it was built; moving it would leave
    // them pointing at the old object. The second callback receives decrypted data, which the
    // client's end discards.
    auto c = Dtls::Make([this](auto d) { toServer.emplace_back(d.begin(), d.end()); }, [](auto) {});
    auto s = Dtls::Make([this](auto d) { toClient.emplace_back(d.begin(), d.end()); },
                        [this](auto d) { serverGot.insert(serverGot.end(), d.begin(), d.end()); });
    EXPECT_TRUE(c.ok() && s.ok());
    client = std::move(*c);
    server = std::move(*s);
  }
  // Turns a fingerprint's text into an algorithm name and digest bytes by way of sdp::parse, the
  // same route a real description takes. The other lines are there because parse refuses a
  // description without media or ICE credentials.
  static std::pair<std::string, std::vector<std::uint8_t>> split(const std::string& fp) {
    auto r = sdp::parse(
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
        "a=fingerprint:" +
        fp + "\r\n");
    EXPECT_TRUE(r.ok());
    return {r->fingerprintAlgorithm, r->fingerprint};
  }
  void run() {
    // Delivers in turns until both queues are empty. The bound of 50 rounds ends the loop even if
    // the two ends kept answering each other. No timers are served here, so a lost datagram stays
    // lost until the test calls handleTimeout.
    for (int i = 0; i < 50 && (!toServer.empty() || !toClient.empty()); ++i) {
      while (!toServer.empty()) {
        // Taken off the queue before delivery, since receive may add replies to the other queue
        // while it runs.
        auto d = std::move(toServer.front());
        toServer.pop_front();
        server->receive(d);
      }
      while (!toClient.empty()) {
        auto d = std::move(toClient.front());
        toClient.pop_front();
        client->receive(d);
      }
    }
  }
};

TEST(LeanDtls, BothEndsAgreeOnTheSrtpKeysAndCarryData) {
  Pair p;
  // The fingerprints are crossed: each end is told the other's, and before either starts, because
  // the handshake is judged against them.
  auto [ca, cd] = Pair::split(p.server->fingerprint());
  p.client->setRemoteFingerprint(ca, cd);
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  p.server->setRemoteFingerprint(sa, sd);
  // The server is started first so that it is ready when the client's opening message is
  // delivered; that message waits in the queue until run.
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  ASSERT_EQ(p.client->state(), Dtls::State::Connected) << p.client->why();
  ASSERT_EQ(p.server->state(), Dtls::State::Connected) << p.server->why();
  auto ck = p.client->srtpKeys();
  auto sk = p.server->srtpKeys();
  ASSERT_TRUE(ck.ok() && sk.ok());
  // Keys are named from each end's own view, so one end's local key is the other's remote key. The
  // two directions must differ, or both would encrypt with the same key stream.
  EXPECT_EQ(ck->localKey, sk->remoteKey);
  EXPECT_EQ(ck->localSalt, sk->remoteSalt);
  EXPECT_EQ(ck->remoteKey, sk->localKey);
  EXPECT_NE(ck->localKey, ck->remoteKey);
  const std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
  ASSERT_TRUE(p.client->write(hello).ok());
  // write just queues the encrypted record; the server sees it once run delivers it. The same goes
  // for the closing message below.
  p.run();
  EXPECT_EQ(p.serverGot, hello);
  // Each end's certificate differs, and each handshake's keys too.
  EXPECT_NE(p.client->fingerprint(), p.server->fingerprint());
  p.client->close();
  p.run();
  EXPECT_EQ(p.server->state(), Dtls::State::Closed);
}

// The peer's certificate is vouched for only by the fingerprint its description gave: any other
// certificate, or none to check against, ends the handshake with no keys.
TEST(LeanDtls, ACertificateThatDoesntMatchTheDescriptionFails) {
  Pair other;
  auto [oa, od] = Pair::split(other.server->fingerprint());  // somebody else's
  struct Case {
    std::string what;
    bool set;
    std::string algorithm;
    bool otherDigest;
    // 99 lies past the end of a 32-byte digest and so means that no byte is changed.
    std::size_t flipByte;  // < 32: that byte of the right digest is changed
  } cases[] = {
      {"another certificate's fingerprint", true, "sha-256", true, 99},
      {"one byte of the fingerprint wrong", true, "sha-256", false, 31},
      {"the right digest under another algorithm's name", true, "sha-1", false, 99},
      {"an algorithm OpenSSL doesn't know", true, "sha-999", false, 99},
      {"no fingerprint given", false, "", false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto [ca, cd] = Pair::split(p.server->fingerprint());
    // Replaces the right digest with one that is well formed but belongs to a certificate not used
    // in this handshake.
    if (c.otherDigest) cd = od;
    // Only the lowest bit of the last byte changes for 31, so a comparison that stops early or
    // skips the end would let it through.
    if (c.flipByte < cd.size()) cd[c.flipByte] ^= 0x01;
    if (c.set) p.client->setRemoteFingerprint(c.algorithm, cd);
    // The server gets the right fingerprint in every case, so the failure comes from the client's
    // own check.
    auto [sa, sd] = Pair::split(p.client->fingerprint());
    p.server->setRemoteFingerprint(sa, sd);
    p.server->start(Dtls::Role::Server);
    p.client->start(Dtls::Role::Client);
    p.run();
    EXPECT_EQ(p.client->state(), Dtls::State::Failed);
    EXPECT_NE(p.client->state(), Dtls::State::Connected);
    // After a failed handshake neither keys nor a way to send may be had, so media can't start
    // towards an unproven peer.
    EXPECT_FALSE(p.client->srtpKeys().ok());
    EXPECT_FALSE(p.client->write(std::vector<std::uint8_t>{1}).ok());
  }
  // The message names the cause a volunteer can act on.
  Pair p;
  p.client->setRemoteFingerprint(oa, od);
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  p.server->setRemoteFingerprint(sa, sd);
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  EXPECT_NE(p.client->why().find("doesn't match"), std::string::npos) << p.client->why();
}

// A lost flight is sent again when its timer runs out, and the handshake still completes.
TEST(LeanDtls, ALostFlightIsSentAgainOnItsTimer) {
  Pair p;
  auto [ca, cd] = Pair::split(p.server->fingerprint());
  p.client->setRemoteFingerprint(ca, cd);
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  p.server->setRemoteFingerprint(sa, sd);
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  ASSERT_FALSE(p.toServer.empty()) << "the client speaks first";
  p.toServer.clear();  // the ClientHello is lost
  p.run();
  // With the queue emptied there is nothing to deliver, so the client is still waiting for a
  // reply.
  EXPECT_EQ(p.client->state(), Dtls::State::Handshaking);
  EXPECT_GE(p.client->timeoutMs(), 0) << "a retransmission is due";
  // Time passes: OpenSSL's timer is real, so wait it out rather than fake it.
  for (int i = 0; i < 40 && p.toServer.empty(); ++i) {
    // The extra 5 ms wakes the test just after the timer is due; waking too early costs one more
    // turn, of at most 40.
    std::this_thread::sleep_for(std::chrono::milliseconds(p.client->timeoutMs() + 5));
    p.client->handleTimeout();
  }
  ASSERT_FALSE(p.toServer.empty()) << "the first flight was sent again";
  p.run();
  ASSERT_EQ(p.client->state(), Dtls::State::Connected) << p.client->why();
  ASSERT_EQ(p.server->state(), Dtls::State::Connected) << p.server->why();
  EXPECT_EQ(p.client->timeoutMs(), -1) << "nothing is due once connected";
}

// Each association makes its own key and certificate.
TEST(LeanDtls, EachConnectionHasACertificateOfItsOwn) {
  Pair a, b;
  EXPECT_NE(a.client->fingerprint(), b.client->fingerprint());
  // The algorithm comes first, then a space and the digest: the form that goes straight after
  // "a=fingerprint:".
  EXPECT_EQ(a.client->fingerprint().rfind("sha-256 ", 0), 0u);
}

// The server's answer to our offer, in the shape livekit-server writes it: the fingerprint at
// session level, the rest in the section.
const char* kAnswer =
    "v=0\r\no=- 2517410911445945608 1797484151 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "a=fingerprint:sha-256 "
    "1B:97:70:FA:11:AB:A5:6B:E9:C3:62:85:23:70:87:B0:A4:31:60:63:35:05:B6:A1:48:BC:FB:D8:96:0B:15:"
    "2A\r\n"
    "a=group:BUNDLE 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
    "a=setup:active\r\na=mid:0\r\na=ice-ufrag:rGoLwVUSznKgPyDj\r\na=ice-pwd:abcdefghijklmnop\r\n"
    "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n"
    "a=candidate:548742166 1 udp 2130706431 192.168.77.2 50099 typ host\r\n"
    "a=end-of-candidates\r\n";

TEST(LeanSdp, TheServersAnswerIsRead) {
  auto r = sdp::parse(kAnswer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ufrag, "rGoLwVUSznKgPyDj");
  EXPECT_EQ(r->pwd, "abcdefghijklmnop");
  EXPECT_EQ(r->setup, "active");
  EXPECT_EQ(r->fingerprintAlgorithm, "sha-256");
  // A SHA-256 digest is 32 bytes; the first and last are checked to show that none was dropped at
  // either end.
  ASSERT_EQ(r->fingerprint.size(), 32u);
  EXPECT_EQ(r->fingerprint.front(), 0x1B);
  EXPECT_EQ(r->fingerprint.back(), 0x2A);
  // hexFingerprint writes upper-case pairs joined by colons, the notation it was read from; three
  // bytes take 8 characters.
  EXPECT_EQ(sdp::hexFingerprint(r->fingerprint).substr(0, 8), "1B:97:70");
  ASSERT_EQ(r->media.size(), 1u);
  EXPECT_EQ(r->media[0].kind, "audio");
  EXPECT_EQ(r->media[0].formats, std::vector<std::string>{"111"});
  EXPECT_EQ(r->media[0].direction, "recvonly");
  ASSERT_EQ(r->candidates.size(), 1u);
  // Candidates are kept as text without the leading "a=".
  EXPECT_EQ(r->candidates[0].rfind("candidate:548742166 1 udp", 0), 0u);
}

TEST(LeanSdp, DescriptionsMissingWhatTheConnectionNeedsAreRefused) {
  struct Case {
    // `expect` is a fragment of the error message, so each row also shows that the refusal names
    // the right cause.
    std::string what, text, expect;
  } cases[] = {
      {"not a description", "hello", "can't read"},
      {"no media", "v=0\r\na=ice-ufrag:u\r\n", "can't read"},
      {"no credentials",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 AA:BB\r\n",
       "no ICE credentials"},
      {"no fingerprint",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n",
       "no certificate fingerprint"},
      {"broken fingerprint",
       "v=0\r\nm=audio 9 X 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 A:BZ\r\n",
       "fingerprint can't be read"},
  };
  // The row without credentials has a fingerprint, and the one without a fingerprint has
  // credentials, so each can fail for one reason only. The broken fingerprint has a single digit
  // in one place and a letter that isn't hexadecimal in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = sdp::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

TEST(LeanSdp, OurOfferAnnouncesOneSendOnlyOpusTrackTheServerCanMatch) {
  sdp::Local local{"ufrag1", "pwd1234567890123456789", "sha-256 AA:BB", 42};
  sdp::Track t;
  t.ssrc = 1234;
  t.cname = "cn";
  // The stream and track ids appear together in the msid lines, once for the section and once for
  // the SSRC, and the two must agree.
  t.streamId = "st";
  t.trackId = "TR_x";
  std::string offer = sdp::offer(local, t);
  // Each expected line includes its line ending, so a longer value can't pass for it; the order of
  // the lines is not checked.
  for (const char* line :
       {"a=group:BUNDLE 0\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=setup:actpass\r\n",
        "a=sendonly\r\n", "a=rtcp-mux\r\n", "a=rtpmap:111 opus/48000/2\r\n", "a=mid:0\r\n",
        "a=msid:st TR_x\r\n", "a=ssrc:1234 msid:st TR_x\r\n", "a=ice-ufrag:ufrag1\r\n",
        "a=fingerprint:sha-256 AA:BB\r\n"}) {
    EXPECT_NE(offer.find(line), std::string::npos) << line << " in\n" << offer;
  }
  EXPECT_EQ(offer.find("a=fmtp"), std::string::npos) << "no format parameters were asked for";
  // It reads back as what it says.
  auto back = sdp::parse(offer);
  // parse demands media, credentials and a fingerprint, so this also shows that the offer is
  // complete by our own rules.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ufrag, "ufrag1");
  EXPECT_EQ(back->setup, "actpass");
}

TEST(LeanSdp, TheAnswerToADataChannelOfferTakesItsSectionAndRejectsTheRest) {
  const char* offer =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n"
      "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n";
  auto r = sdp::parse(offer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->media.size(), 2u);
  EXPECT_EQ(r->media[1].sctpPort, 5000);
  sdp::Local local{"uf", "pw", "sha-256 CC:DD", 7};
  // The answer is built from the parsed offer, because its sections must come in the offer's order
  // and repeat their mids.
  std::string answer = sdp::answer(local, *r, 5000);
  // The group names only mid 1: a rejected section can't be part of the bundle.
  EXPECT_NE(answer.find("a=group:BUNDLE 1\r\n"), std::string::npos) << answer;
  // Port 0 is how SDP rejects a section. The line must still be there, since an answer's sections
  // are matched to the offer's by position.
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  // The offer's actpass leaves the choice to the answering side; active means that this end starts
  // the DTLS handshake as the client.
  EXPECT_NE(answer.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=sctp-port:5000\r\n"), std::string::npos);
}

}  // namespace
}  // namespace belvane::rtc
