// The lean connection's own media pieces, checked against independent implementations: our RTP
// framing and SRTCP against libsrtp2's receiver, the sender's socket against descriptors that
// take its number, our DTLS against itself in both roles (and against certificates and
// fingerprints it must refuse), our descriptions against the shapes LiveKit's server sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "rtc/dtls.h"
#include "rtc/lean_peer.h"
#include "rtc/loop.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_sender.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

namespace belvane::rtc {
namespace {

// The server's answer to our offer, in the shape livekit-server writes it: the fingerprint at
// session level, the rest in the section.
const char* kAnswerText =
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

// AES_CM_128_HMAC_SHA1_80, the profile we offer: its number in RFC 5764.
constexpr unsigned long kProfile = 1;

struct Keys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 14> salt{};
  std::vector<std::uint8_t> both() const {
    std::vector<std::uint8_t> v(key.begin(), key.end());
    v.insert(v.end(), salt.begin(), salt.end());
    return v;
  }
};

Keys randomKeys() {
  Keys k;
  RAND_bytes(k.key.data(), 16);
  RAND_bytes(k.salt.data(), 14);
  return k;
}

std::unique_ptr<Srtp> outbound(const Keys& k) {
  auto s = Srtp::Make(Srtp::Direction::Outbound, kProfile, k.both());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return s.ok() ? std::move(*s) : nullptr;
}

// libsrtp2's receiver for what our sender protects with `k`.
class Receiver {
 public:
  explicit Receiver(const Keys& k) {
    // libsrtp2 is set up once per process by our own sessions, made before any receiver.
    std::memcpy(master_, k.key.data(), 16);
    std::memcpy(master_ + 16, k.salt.data(), 14);
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = master_;
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Receiver() { srtp_dealloc(session_); }
  // The plain packet, or empty when libsrtp refuses it.
  std::vector<std::uint8_t> rtp(std::vector<std::uint8_t> p) {
    int len = static_cast<int>(p.size());
    if (srtp_unprotect(session_, p.data(), &len) != srtp_err_status_ok) return {};
    p.resize(static_cast<std::size_t>(len));
    return p;
  }
  std::vector<std::uint8_t> rtcp(std::vector<std::uint8_t> p) {
    int len = static_cast<int>(p.size());
    if (srtp_unprotect_rtcp(session_, p.data(), &len) != srtp_err_status_ok) return {};
    p.resize(static_cast<std::size_t>(len));
    return p;
  }

 private:
  unsigned char master_[30]{};
  srtp_t session_ = nullptr;
};

// Our RTP framing, protected and sent by the sender, taken back by libsrtp2's receiver: every
// packet across the sequence number's wrap (where the rollover counter moves on), of the sizes an
// Opus frame has, with the header fields the stream needs.
TEST(LeanRtpSender, PacketsAcrossTheSequenceWrapUnprotectWithLibsrtp) {
  Keys k = randomKeys();
  setFirstSequenceForTesting(65500);
  RtpSender sender(0x12345678, 111, 48000);
  setFirstSequenceForTesting(std::nullopt);
  std::vector<std::vector<std::uint8_t>> wire;
  sender.arm(
      outbound(k), [&](std::span<const std::uint8_t> d) { wire.emplace_back(d.begin(), d.end()); },
      [](const Error&) {});
  Receiver theirs(k);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> f(1 + (i * 37) % 1100);
    for (std::size_t b = 0; b < f.size(); ++b) f[b] = static_cast<std::uint8_t>(b * 7 + i);
    frames.push_back(f);
    ASSERT_TRUE(sender.send(f, 20'000'000ull * static_cast<unsigned>(i), 20'000'000).ok());
  }
  ASSERT_EQ(wire.size(), frames.size());
  std::uint32_t firstTs = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& w = wire[i];
    ASSERT_LE(w.size(), RtpSender::kMaxDatagram);
    // Where the payload has eight bytes to compare, they don't go out in the clear.
    if (frames[i].size() >= 8) {
      EXPECT_NE(std::vector<std::uint8_t>(w.begin() + 12, w.begin() + 20),
                std::vector<std::uint8_t>(frames[i].begin(), frames[i].begin() + 8));
    }
    auto plain = theirs.rtp(w);
    ASSERT_EQ(plain.size(), 12 + frames[i].size()) << "libsrtp2 refused it";
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + 12, plain.end()), frames[i]);
    EXPECT_EQ(plain[0], 0x80);
    EXPECT_EQ(plain[1] & 0x7f, 111);
    EXPECT_EQ((plain[1] & 0x80) != 0, i == 0) << "the marker opens the stream only";
    const auto seq = static_cast<std::uint16_t>(plain[2] << 8 | plain[3]);
    EXPECT_EQ(seq, static_cast<std::uint16_t>(65500 + i));
    const std::uint32_t ts =
        static_cast<std::uint32_t>(plain[4]) << 24 | plain[5] << 16 | plain[6] << 8 | plain[7];
    if (i == 0) firstTs = ts;
    EXPECT_EQ(ts - firstTs, 960u * i);
  }
}

TEST(LeanSrtp, SenderReportsUnprotectWithLibsrtp) {
  Keys k = randomKeys();
  auto ours = outbound(k);
  ASSERT_NE(ours, nullptr);
  Receiver theirs(k);
  for (int i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> plain = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78};
    for (int b = 0; b < 20; ++b) plain.push_back(static_cast<std::uint8_t>(b + i));
    std::vector<std::uint8_t> buf(plain.size() + ours->rtcpOverhead());
    std::copy(plain.begin(), plain.end(), buf.begin());
    std::size_t n = ours->protectRtcp(buf, plain.size());
    ASSERT_EQ(n, plain.size() + ours->rtcpOverhead());
    buf.resize(n);
    ASSERT_EQ(theirs.rtcp(buf), plain) << "report " << i;
  }
}

// The server's reports come back through our inbound session: checked, decrypted, and a forged
// or replayed one refused.
TEST(LeanSrtp, InboundReportsAreCheckedAndReplaysRefused) {
  Keys k = randomKeys();
  auto theirs = outbound(k);  // the server's side
  auto in = Srtp::Make(Srtp::Direction::Inbound, kProfile, k.both());
  ASSERT_TRUE(in.ok()) << in.error().message();
  std::vector<std::uint8_t> plain = {0x81, 201, 0, 7, 1, 2, 3, 4};
  for (int b = 0; b < 24; ++b) plain.push_back(static_cast<std::uint8_t>(b));
  std::vector<std::uint8_t> wire(plain.size() + theirs->rtcpOverhead());
  std::copy(plain.begin(), plain.end(), wire.begin());
  wire.resize(theirs->protectRtcp(wire, plain.size()));
  ASSERT_FALSE(wire.empty());
  auto copy = wire;
  ASSERT_EQ((*in)->unprotectRtcp(copy, copy.size()), plain.size());
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.begin() + plain.size()), plain);
  copy = wire;
  EXPECT_EQ((*in)->unprotectRtcp(copy, copy.size()), 0u) << "a replay";
  auto forged = wire;
  forged[10] ^= 1;
  EXPECT_EQ((*in)->unprotectRtcp(forged, forged.size()), 0u) << "a changed byte";
}

TEST(LeanSrtp, KeysMustFitTheirProfile) {
  auto lengths = Srtp::lengthsOf(kProfile);
  ASSERT_TRUE(lengths.ok());
  EXPECT_EQ(lengths->key, 16u);
  EXPECT_EQ(lengths->salt, 14u);
  auto gcm = Srtp::lengthsOf(7);  // AEAD_AES_128_GCM: a shorter salt
  ASSERT_TRUE(gcm.ok());
  EXPECT_EQ(gcm->salt, 12u);
  EXPECT_FALSE(Srtp::lengthsOf(0x1234).ok());
  std::vector<std::uint8_t> short29(29, 1);
  EXPECT_FALSE(Srtp::Make(Srtp::Direction::Outbound, kProfile, short29).ok());
}

TEST(LeanSrtp, PacketsThatDontFitAreRefused) {
  Keys k = randomKeys();
  auto rtp = outbound(k);
  ASSERT_NE(rtp, nullptr);
  std::vector<std::uint8_t> buf(40);
  buf[0] = 0x80;
  EXPECT_EQ(rtp->protectRtp(buf, 11), 0u) << "shorter than a header";
  EXPECT_EQ(rtp->protectRtp(buf, 31), 0u) << "no room for the tag";
  buf[0] = 0x8f;  // fifteen CSRCs: a header longer than the packet
  EXPECT_EQ(rtp->protectRtp(buf, 20), 0u);
}

void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int shift : {24, 16, 8, 0}) v.push_back(static_cast<std::uint8_t>(x >> shift));
}

// The server's compound reports: the block about our stream is found wherever it stands (after a
// sender report's sender info, after a receiver report's SSRC, beside other streams' blocks), a
// BYE is seen, and a packet whose length runs past the end stops the reading without a read
// beyond it.
TEST(LeanRtcp, ReportsOnOurStreamAndAByeAreRead) {
  const std::uint32_t ours = 0xabcdef01;
  auto block = [](std::vector<std::uint8_t>& v, std::uint32_t ssrc, std::uint8_t fraction,
                  std::uint32_t lost, std::uint32_t lsr, std::uint32_t dlsr) {
    put32(v, ssrc);
    put32(v, static_cast<std::uint32_t>(fraction) << 24 | lost);
    put32(v, 70000);  // highest sequence number
    put32(v, 12);     // jitter
    put32(v, lsr);
    put32(v, dlsr);
  };
  // A sender report with one block on another stream, a receiver report with ours second, a BYE.
  std::vector<std::uint8_t> c;
  put32(c, 0x81u << 24 | 200u << 16 | 12u);
  put32(c, 0x11111111);
  for (int i = 0; i < 5; ++i) put32(c, 0);  // sender info
  block(c, 0x22222222, 200, 99, 0, 0);
  put32(c, 0x82u << 24 | 201u << 16 | 13u);
  put32(c, 0x11111111);
  block(c, 0x33333333, 250, 98, 0, 0);
  block(c, ours, 26, 1234, 0x00010000, 0x00008000);
  put32(c, 0x81u << 24 | 203u << 16 | 1u);
  put32(c, 0x11111111);
  auto seen = rtcp::read(c, ours);
  EXPECT_FALSE(seen.malformed);
  ASSERT_TRUE(seen.report.has_value());
  EXPECT_EQ(seen.report->fractionLost, 26);
  EXPECT_EQ(seen.report->cumulativeLost, 1234u);
  EXPECT_TRUE(seen.bye);
  // Half a second held by the server, 50 ms on the way: the round trip is the 50 ms.
  auto rtt = rtcp::roundTripMs(*seen.report, 0x00010000 + 0x00008000 + 3277);
  ASSERT_TRUE(rtt.has_value());
  EXPECT_EQ(*rtt, 50u);
  seen.report->lastSr = 0;
  EXPECT_FALSE(rtcp::roundTripMs(*seen.report, 5).has_value()) << "no sender report to go by";

  // Without our block, or cut short: nothing made up.
  auto other = rtcp::read(c, 0x44444444);
  EXPECT_FALSE(other.report.has_value());
  std::vector<std::uint8_t> cut(c.begin(), c.begin() + 40);
  auto shortened = rtcp::read(cut, ours);
  EXPECT_TRUE(shortened.malformed);
  EXPECT_FALSE(shortened.report.has_value());
  EXPECT_FALSE(shortened.bye);
}

// A frame larger than one datagram carries is the capture's error, and nothing of it is sent.
TEST(LeanRtpSender, FramesBeyondOneDatagramAreRefusedNotSent) {
  Keys k = randomKeys();
  RtpSender sender(1, 111, 48000);
  std::vector<std::size_t> sizes;
  sender.arm(
      outbound(k), [&](std::span<const std::uint8_t> d) { sizes.push_back(d.size()); },
      [](const Error&) {});
  const std::size_t most = RtpSender::kMaxDatagram - 12 - 10;
  EXPECT_TRUE(sender.send(std::vector<std::uint8_t>(most, 1), 0, 20'000'000).ok());
  auto big = sender.send(std::vector<std::uint8_t>(most + 1, 1), 20'000'000, 20'000'000);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("capture"), std::string::npos) << big.error().message();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], RtpSender::kMaxDatagram);
}

int udpSocket(sockaddr_in& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  return fd;
}

std::size_t pending(int fd) {
  std::size_t n = 0;
  char buf[2048];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return n;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return n;
    n += static_cast<std::size_t>(r);
  }
}

// The agent closes its socket under a live sender (as libnice does on a receive error) and the
// process opens new descriptors at once, which take the freed number: not one byte lands on them,
// since the sender sends on a descriptor of its own.
TEST(LeanRtpSender, DescriptorsThatTakeTheClosedSocketsNumberGetNothing) {
  Keys k = randomKeys();
  sockaddr_in serverAddr{}, agentAddr{};
  int server = udpSocket(serverAddr);
  int agentSocket = udpSocket(agentAddr);
  RtpSender sender(7, 111, 48000);
  int broken = 0;
  sender.arm(
      outbound(k), [](std::span<const std::uint8_t>) {}, [&](const Error&) { ++broken; });
  sockaddr_storage to{};
  std::memcpy(&to, &serverAddr, sizeof serverAddr);
  ASSERT_TRUE(sender.route(agentSocket, to, sizeof serverAddr).ok());
  const std::vector<std::uint8_t> frame(160, 0x5a);
  std::uint64_t pts = 0;
  auto write = [&] {
    auto r = sender.send(frame, pts, 20'000'000);
    pts += 20'000'000;
    return r;
  };
  ASSERT_TRUE(write().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(pending(server), 0u) << "the route reaches the server";

  const int freed = agentSocket;
  ::close(agentSocket);
  int pair[2] = {-1, -1}, pipeFds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::vector<int> opened = {pair[0], pair[1], pipeFds[0], pipeFds[1]};
  EXPECT_NE(std::find(opened.begin(), opened.end(), freed), opened.end())
      << "the freed number was taken again, as in the process it would be";
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(write().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pending(pair[0]), 0u);
  EXPECT_EQ(pending(pair[1]), 0u);
  EXPECT_EQ(pending(pipeFds[0]), 0u);
  EXPECT_GT(pending(server), 0u) << "still the same socket, still the server";
  EXPECT_EQ(broken, 0);
  for (int fd : opened) ::close(fd);
  ::close(server);
}

// A route whose descriptor can't send (here, no socket at all) ends the connection with an error
// that every later write repeats: no silent loop of lost frames.
TEST(LeanRtpSender, ARouteThatCantSendEndsTheConnection) {
  Keys k = randomKeys();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  RtpSender sender(7, 111, 48000);
  std::vector<std::string> told;
  int viaAgent = 0;
  sender.arm(
      outbound(k), [&](std::span<const std::uint8_t>) { ++viaAgent; },
      [&](const Error& why) { told.push_back(why.message()); });
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to4.sin_port = htons(9);
  sockaddr_storage to{};
  std::memcpy(&to, &to4, sizeof to4);
  ASSERT_TRUE(sender.route(pipeFds[1], to, sizeof to4).ok());
  const std::vector<std::uint8_t> frame(100, 1);
  auto first = sender.send(frame, 0, 20'000'000);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("broke"), std::string::npos) << first.error().message();
  auto second = sender.send(frame, 20'000'000, 20'000'000);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  ASSERT_EQ(told.size(), 1u) << "the connection is told once";
  EXPECT_EQ(told[0], first.error().message());
  EXPECT_EQ(viaAgent, 0);
  EXPECT_EQ(pending(pipeFds[0]), 0u);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Two of our DTLS ends joined by queues, as the ICE transport would join them.
struct Pair {
  // Datagrams wait here until run delivers them, so a test can look at them or drop them in
  // between, and neither end is called from inside the other's send.
  std::deque<std::vector<std::uint8_t>> toServer, toClient;
  std::vector<std::uint8_t> serverGot;
  std::unique_ptr<Dtls> client, server;

  Pair() {
    auto c = Dtls::Make([this](auto d) { toServer.emplace_back(d.begin(), d.end()); }, [](auto) {});
    auto s = Dtls::Make([this](auto d) { toClient.emplace_back(d.begin(), d.end()); },
                        [this](auto d) { serverGot.insert(serverGot.end(), d.begin(), d.end()); });
    EXPECT_TRUE(c.ok() && s.ok());
    client = std::move(*c);
    server = std::move(*s);
  }
  static std::pair<std::string, std::vector<std::uint8_t>> split(const std::string& fp) {
    auto r = sdp::parse(
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
        "a=fingerprint:" +
        fp + "\r\n");
    EXPECT_TRUE(r.ok());
    return {r->fingerprints.at(0).algorithm, r->fingerprints.at(0).digest};
  }
  void run() {
    for (int i = 0; i < 50 && (!toServer.empty() || !toClient.empty()); ++i) {
      while (!toServer.empty()) {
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
  auto [ca, cd] = Pair::split(p.server->fingerprint());
  (void)p.client->setRemoteFingerprints({{ca, cd}});
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  (void)p.server->setRemoteFingerprints({{sa, sd}});
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  ASSERT_EQ(p.client->state(), Dtls::State::Connected) << p.client->why();
  ASSERT_EQ(p.server->state(), Dtls::State::Connected) << p.server->why();
  auto ck = p.client->srtpKeys();
  auto sk = p.server->srtpKeys();
  ASSERT_TRUE(ck.ok() && sk.ok());
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  EXPECT_NE(ck->local, ck->remote);
  EXPECT_EQ(ck->local.size(), 30u);
  const std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
  ASSERT_TRUE(p.client->write(hello).ok());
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
    if (c.otherDigest) cd = od;
    if (c.flipByte < cd.size()) cd[c.flipByte] ^= 0x01;
    if (c.set) (void)p.client->setRemoteFingerprints({{c.algorithm, cd}});
    auto [sa, sd] = Pair::split(p.client->fingerprint());
    (void)p.server->setRemoteFingerprints({{sa, sd}});
    p.server->start(Dtls::Role::Server);
    p.client->start(Dtls::Role::Client);
    p.run();
    EXPECT_EQ(p.client->state(), Dtls::State::Failed);
    EXPECT_NE(p.client->state(), Dtls::State::Connected);
    EXPECT_FALSE(p.client->srtpKeys().ok());
    EXPECT_FALSE(p.client->write(std::vector<std::uint8_t>{1}).ok());
  }
  // The message names the cause a volunteer can act on.
  Pair p;
  (void)p.client->setRemoteFingerprints({{oa, od}});
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  (void)p.server->setRemoteFingerprints({{sa, sd}});
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  EXPECT_NE(p.client->why().find("doesn't match"), std::string::npos) << p.client->why();
}

// A lost flight is sent again when its timer runs out, and the handshake still completes.
TEST(LeanDtls, ALostFlightIsSentAgainOnItsTimer) {
  Pair p;
  auto [ca, cd] = Pair::split(p.server->fingerprint());
  (void)p.client->setRemoteFingerprints({{ca, cd}});
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  (void)p.server->setRemoteFingerprints({{sa, sd}});
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  ASSERT_FALSE(p.toServer.empty()) << "the client speaks first";
  p.toServer.clear();  // the ClientHello is lost
  p.run();
  EXPECT_EQ(p.client->state(), Dtls::State::Handshaking);
  EXPECT_GE(p.client->timeoutMs(), 0) << "a retransmission is due";
  // Time passes: OpenSSL's timer is real, so wait it out rather than fake it.
  for (int i = 0; i < 40 && p.toServer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(p.client->timeoutMs() + 5));
    p.client->handleTimeout();
  }
  ASSERT_FALSE(p.toServer.empty()) << "the first flight was sent again";
  p.run();
  ASSERT_EQ(p.client->state(), Dtls::State::Connected) << p.client->why();
  ASSERT_EQ(p.server->state(), Dtls::State::Connected) << p.server->why();
  EXPECT_EQ(p.client->timeoutMs(), -1) << "nothing is due once connected";
}

// A man in the middle answers with its own certificate while the description carries the real
// server's fingerprint: the client refuses it during the handshake, and its fatal alert ends the
// impostor's side too (without one it would still be waiting).
TEST(LeanDtls, AManInTheMiddleIsRefusedWithAFatalAlert) {
  Pair real;
  Pair p;  // p.server plays the man in the middle
  auto [ra, rd] = Pair::split(real.server->fingerprint());
  ASSERT_TRUE(p.client->setRemoteFingerprints({{ra, rd}}).ok());
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  ASSERT_TRUE(p.server->setRemoteFingerprints({{sa, sd}}).ok());
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  EXPECT_EQ(p.client->state(), Dtls::State::Failed);
  EXPECT_NE(p.client->why().find("doesn't match"), std::string::npos) << p.client->why();
  EXPECT_FALSE(p.client->srtpKeys().ok());
  EXPECT_EQ(p.server->state(), Dtls::State::Failed) << "no alert reached the impostor";
  EXPECT_FALSE(p.server->srtpKeys().ok());
}

// Only SHA-2 fingerprints vouch for a certificate; of several lines any one that matches admits
// (RFC 8122), whatever its place.
TEST(LeanDtls, FingerprintsOfWeakDigestsAreRefusedAndAnyStrongMatchAdmits) {
  for (const char* weak : {"md5", "sha-1", "SHA-1", "sha-224"}) {
    SCOPED_TRACE(weak);
    Pair p;
    auto r = p.client->setRemoteFingerprints({{weak, std::vector<std::uint8_t>(20, 1)}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("SHA-256 or stronger"), std::string::npos)
        << r.error().message();
  }
  struct Case {
    std::string what;
    bool rightFirst;
    bool withWeak;
  } cases[] = {{"right one first", true, false},
               {"right one second", false, false},
               {"beside a weak one", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto [ca, cd] = Pair::split(p.server->fingerprint());
    auto wrong = cd;
    wrong[0] ^= 0xff;
    std::vector<sdp::Fingerprint> list;
    if (c.withWeak) list.push_back({"sha-1", std::vector<std::uint8_t>(20, 7)});
    if (c.rightFirst) list.push_back({ca, cd});
    list.push_back({"sha-256", wrong});
    if (!c.rightFirst) list.push_back({ca, cd});
    ASSERT_TRUE(p.client->setRemoteFingerprints(list).ok());
    auto [sa, sd] = Pair::split(p.client->fingerprint());
    ASSERT_TRUE(p.server->setRemoteFingerprints({{sa, sd}}).ok());
    p.server->start(Dtls::Role::Server);
    p.client->start(Dtls::Role::Client);
    p.run();
    EXPECT_EQ(p.client->state(), Dtls::State::Connected) << p.client->why();
    auto keys = p.client->srtpKeys();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys->profile, kProfile);
    EXPECT_EQ(keys->local.size(), 30u) << "key and salt of the negotiated profile";
  }
  // Only wrong ones, strong or not: refused.
  Pair p;
  auto [ca, cd] = Pair::split(p.server->fingerprint());
  cd[5] ^= 1;
  ASSERT_TRUE(
      p.client->setRemoteFingerprints({{"sha-1", std::vector<std::uint8_t>(20, 7)}, {ca, cd}})
          .ok());
  auto [sa, sd] = Pair::split(p.client->fingerprint());
  ASSERT_TRUE(p.server->setRemoteFingerprints({{sa, sd}}).ok());
  p.server->start(Dtls::Role::Server);
  p.client->start(Dtls::Role::Client);
  p.run();
  EXPECT_EQ(p.client->state(), Dtls::State::Failed);
}

// A lean publisher connection given the server's answer: only "active" or "passive" may say
// who starts the handshake, and only strong fingerprints are taken; anything else ends the
// negotiation with an error.
TEST(LeanPeerAnswer, AnswersWithABadRoleOrWeakFingerprintAreRefused) {
  const std::string good = kAnswerText;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string a = good;
    a.replace(a.find(from), from.size(), to);
    return a;
  };
  struct Case {
    std::string what, answer, expect;  // expect empty: accepted
  } cases[] = {
      {"active", good, ""},
      {"passive", with("a=setup:active", "a=setup:passive"), ""},
      {"actpass in an answer", with("a=setup:active", "a=setup:actpass"), "no valid role"},
      {"holdconn", with("a=setup:active", "a=setup:holdconn"), "no valid role"},
      {"no setup", with("a=setup:active\r\n", ""), "no valid role"},
      {"sha-1 only", with("a=fingerprint:sha-256", "a=fingerprint:sha-1"), "sha-1"},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> refused;
    std::string offer;
    bool done = false;
    Peer::Events events;
    events.candidate = [](const std::string&) {};
    events.description = [&](const std::string& sdp, std::uint32_t) {
      std::lock_guard lock(mu);
      offer = sdp;
    };
    events.connected = [] {};
    events.negotiationFailed = [&](const Error& e) {
      std::lock_guard lock(mu);
      refused = e.message();
    };
    events.failed = [](const Error&) {};
    auto peer =
        LeanPeer::Make(std::shared_ptr<Loop>(&loop, [](Loop*) {}), PeerKind::Publisher, events);
    loop.post([&] {
      ASSERT_TRUE(peer->start().ok());
      // A mono track: still announced with two channels, as RFC 7587 wants.
      ASSERT_TRUE(peer->addOpusSource({"audio/opus", 48000, 1, "", {}}).ok());
      peer->createOffer();
      peer->setRemoteDescription(c.answer, 0);
      peer->close(Clock::now(), [&] {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      });
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    EXPECT_NE(offer.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos) << offer;
    if (c.expect.empty()) {
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_NE(refused->find(c.expect), std::string::npos) << *refused;
    }
  }
  loop.stop();
}

// Each association makes its own key and certificate.
TEST(LeanDtls, EachConnectionHasACertificateOfItsOwn) {
  Pair a, b;
  EXPECT_NE(a.client->fingerprint(), b.client->fingerprint());
  // The algorithm comes first, then a space and the digest: the form that goes straight after
  // "a=fingerprint:".
  EXPECT_EQ(a.client->fingerprint().rfind("sha-256 ", 0), 0u);
}

const char* kAnswer = kAnswerText;

TEST(LeanSdp, TheServersAnswerIsRead) {
  auto r = sdp::parse(kAnswer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ufrag, "rGoLwVUSznKgPyDj");
  EXPECT_EQ(r->pwd, "abcdefghijklmnop");
  EXPECT_EQ(r->setup, "active");
  ASSERT_EQ(r->fingerprints.size(), 1u);
  const auto& fp = r->fingerprints[0];
  EXPECT_EQ(fp.algorithm, "sha-256");
  ASSERT_EQ(fp.digest.size(), 32u);
  EXPECT_EQ(fp.digest.front(), 0x1B);
  EXPECT_EQ(fp.digest.back(), 0x2A);
  EXPECT_EQ(sdp::hexFingerprint(fp.digest).substr(0, 8), "1B:97:70");
  ASSERT_EQ(r->media.size(), 1u);
  EXPECT_EQ(r->media[0].kind, "audio");
  EXPECT_EQ(r->media[0].formats, std::vector<std::string>{"111"});
  EXPECT_EQ(r->media[0].direction, "recvonly");
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->candidates[0].rfind("candidate:548742166 1 udp", 0), 0u);
}

TEST(LeanSdp, EveryFingerprintLineIsKeptAndASectionsOwnWin) {
  const std::string head = "v=0\r\na=fingerprint:sha-256 01:02\r\n";
  auto both = sdp::parse(head +
                         "a=fingerprint:sha-512 03:04\r\nm=audio 9 X 111\r\n"
                         "a=ice-ufrag:u\r\na=ice-pwd:p\r\n");
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_EQ(both->fingerprints.size(), 2u);
  EXPECT_EQ(both->fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(both->fingerprints[1].algorithm, "sha-512");
  EXPECT_EQ(both->fingerprints[1].digest, (std::vector<std::uint8_t>{3, 4}));
  auto own = sdp::parse(head +
                        "m=audio 9 X 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
                        "a=fingerprint:SHA-384 05:06\r\n");
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->fingerprints.size(), 1u);
  EXPECT_EQ(own->fingerprints[0].algorithm, "sha-384");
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
