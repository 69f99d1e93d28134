#include "rtc/lean_peer.h"

#include <netinet/in.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/json.h"
#include "core/log.h"
#include "rtc/bytes.h"
#include "rtc/rtcp.h"

namespace belvane::rtc {

namespace {

// How often a sender report goes out, as LiveKit's own SDKs send them.
constexpr guint kReportIntervalMs = 1000;
// How long the signalling has to explain a connection the server closed.
constexpr std::chrono::milliseconds kClosedGrace{2000};
// Seconds from 1900 (NTP's epoch) to 1970.
constexpr std::uint64_t kNtpEpochOffset = 2208988800u;
// A receiver report losing more than this share of our packets (of 256) makes a log line, at most
// one a half minute.
constexpr unsigned kLossWorthALine = 13;  // 5 %
constexpr std::int64_t kLossLineEveryUs = 30'000'000;
// RTCP packet types.
constexpr std::uint32_t kSenderReport = 200, kReceiverReport = 201, kBye = 203;

// Now as NTP's 64-bit time.
std::uint64_t ntpNow() {
  const std::int64_t nowUs = g_get_real_time();
  const std::uint64_t secs = static_cast<std::uint64_t>(nowUs / 1000000) + kNtpEpochOffset;
  const std::uint64_t frac = (static_cast<std::uint64_t>(nowUs % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

std::uint64_t random64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string randomToken(std::size_t n) {
  static const char* kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // With 64 random bits the remainder by 62 favours no character noticeably.
  for (std::size_t i = 0; i < n; ++i) out += kChars[random64() % 62];
  return out;
}

}  // namespace

LeanPeer::LeanPeer(std::shared_ptr<Loop> loop, PeerKind kind, Events events)
    : loop_(std::move(loop)), kind_(kind), events_(std::move(events)) {}

// A shared_ptr from the start, because dtlsMoved() calls shared_from_this().
std::shared_ptr<LeanPeer> LeanPeer::Make(std::shared_ptr<Loop> loop, PeerKind kind, Events events) {
  return std::shared_ptr<LeanPeer>(new LeanPeer(std::move(loop), kind, std::move(events)));
}

LeanPeer::~LeanPeer() { stop(); }

Result<void> LeanPeer::start() {
  auto dtls = Dtls::Make(
      [this](std::span<const std::uint8_t> d) {
        if (agent_ != nullptr) {
          nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()),
                          reinterpret_cast<const gchar*>(d.data()));
        }
      },
      [](std::span<const std::uint8_t>) {});
  if (!dtls.ok()) return dtls.error();
  dtls_ = std::move(*dtls);
  // Consent checks (RFC 7675): a path the server no longer answers on fails within 30 s, and the
  // agent sends nothing more on it.
  agent_ = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                               static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (agent_ == nullptr) return Error("couldn't create the media connection");
  // The server is on the LAN: no router port mappings (and no helper thread for them), UDP only.
  g_object_set(agent_, "controlling-mode", kind_ == PeerKind::Publisher, "upnp", FALSE, "ice-tcp",
               FALSE, nullptr);
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return Error("couldn't create the media connection");
  handlers_.push_back(
      g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&LeanPeer::onCandidate), this));
  handlers_.push_back(
      g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&LeanPeer::onState), this));
  handlers_.push_back(g_signal_connect(agent_, "new-selected-pair-full",
                                       G_CALLBACK(&LeanPeer::onSelectedPair), this));
  nice_agent_attach_recv(agent_, stream_, 1, loop_->context(), &LeanPeer::onReceive, this);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  local_.ufrag = ufrag != nullptr ? ufrag : "";
  local_.pwd = pwd != nullptr ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  local_.fingerprint = dtls_->fingerprint();
  local_.sessionId = random64() >> 2;
  return {};
}

Result<Peer::OpusSource> LeanPeer::addOpusSource(const CodecCapability& codec) {
  sdp::Track t;
  t.ssrc = static_cast<std::uint32_t>(random64());
  if (t.ssrc == 0) t.ssrc = 1;
  t.cname = randomToken(16);
  t.streamId = randomToken(16);
  t.trackId = "TR_" + randomToken(12);
  t.clockRate = codec.clockRate;
  t.fmtp = codec.sdpFmtpLine;
  track_ = t;
  sender_ = std::make_shared<RtpSender>(t.ssrc, t.payloadType, t.clockRate);
  return OpusSource{sender_, t.trackId};
}

void LeanPeer::createOffer() {
  if (closing_ || agent_ == nullptr || !track_) return;
  // The offer goes out before gathering starts, so that no candidate is announced ahead of the
  // description it belongs to.
  events_.description(sdp::offer(local_, *track_), 0);
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    fail(Error("couldn't find an address for the media connection"));
  }
}

void LeanPeer::setRemoteDescription(const std::string& text, std::uint32_t) {
  if (closing_ || agent_ == nullptr) return;
  auto remote = sdp::parse(text);
  if (!remote.ok()) {
    events_.negotiationFailed(remote.error());
    return;
  }
  const auto& m = remote->media.front();
  bool ours = m.kind == "audio" && m.port != 0 && track_;
  if (ours) {
    ours = false;
    for (const auto& f : m.formats) ours = ours || f == std::to_string(track_->payloadType);
  }
  if (!ours) {
    events_.negotiationFailed(Error("the media server refused the track's media"));
    return;
  }
  // The answerer picks its DTLS role: active makes it the client, passive the server; an answer
  // may say nothing else (actpass is the offer's).
  if (remote->setup != "active" && remote->setup != "passive") {
    events_.negotiationFailed(Error(
        "the media server's answer gives the secure connection no valid role (setup " +
        (remote->setup.empty() ? std::string("missing") : "\"" + remote->setup + "\"") + ")"));
    return;
  }
  if (auto fp = dtls_->setRemoteFingerprints(remote->fingerprints); !fp.ok()) {
    events_.negotiationFailed(fp.error());
    return;
  }
  mid_ = m.mid.empty() ? "0" : m.mid;
  nice_agent_set_remote_credentials(agent_, stream_, remote->ufrag.c_str(), remote->pwd.c_str());
  role_ = remote->setup == "passive" ? Dtls::Role::Client : Dtls::Role::Server;
  // A server waits for the client's first flight; our own first flight waits for ICE's pair, so
  // it isn't lost and left to a retransmission a second later.
  if (*role_ == Dtls::Role::Server || iceState_ == NICE_COMPONENT_STATE_CONNECTED ||
      iceState_ == NICE_COMPONENT_STATE_READY) {
    startDtls();
  }
  remoteSet_ = true;
  for (const auto& c : remote->candidates) addCandidate(c);
  for (const auto& c : pendingCandidates_) addCandidate(c);
  pendingCandidates_.clear();
}

// Takes the signalling's JSON form of a candidate. Text that can't be parsed is ignored: one bad
// candidate need not end the connection.
void LeanPeer::addRemoteCandidate(const std::string& candidateInit) {
  auto parsed = readFirstJson(candidateInit);
  if (!parsed.ok()) return;
  std::string cand;
  (void)readString(*parsed, "candidate", cand);
  if (cand.rfind("a=", 0) == 0) cand.erase(0, 2);
  if (cand.rfind("candidate:", 0) != 0) return;  // the end of the candidates
  if (closing_ || agent_ == nullptr) return;
  if (!remoteSet_) {
    // Candidates may overtake the answer. Up to 256 wait for it; further ones are dropped.
    if (pendingCandidates_.size() < 256) pendingCandidates_.push_back(cand);
    return;
  }
  addCandidate(cand);
}

void LeanPeer::addCandidate(const std::string& candidate) {
  std::string line = "a=" + candidate;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  // The line is tried with the "a=" prefix first, then without it.
  if (c == nullptr) c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, candidate.c_str());
  // mDNS names and TCP candidates are of no use to a UDP-only agent.
  if (c == nullptr) return;
  if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    GSList* list = g_slist_append(nullptr, c);
    nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    // libnice copies the candidates it is given, so both the list and the candidate remain ours to
    // free.
    g_slist_free(list);
  }
  nice_candidate_free(c);
}

void LeanPeer::onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* p = static_cast<LeanPeer*>(data);
  if (p->closing_) return;
  GCharPtr text(nice_agent_generate_local_candidate_sdp(agent, candidate));
  if (!text) return;
  std::string cand = text.get();
  if (cand.rfind("a=", 0) == 0) cand.erase(0, 2);
  Json init;
  // Written without the "a=" prefix, the form addRemoteCandidate() also reduces its input to.
  init["candidate"] = cand;
  init["sdpMid"] = p->mid_;
  init["sdpMLineIndex"] = 0;
  p->events_.candidate(writeJson(init));
}

void LeanPeer::startDtls() {
  if (!role_ || dtls_ == nullptr || std::exchange(dtlsStarted_, true)) return;
  dtls_->start(*role_);
  dtlsMoved();
}

void LeanPeer::onState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* p = static_cast<LeanPeer*>(data);
  if (p->closing_) return;
  p->iceState_ = state;
  // The direct route is only for a ready component: anything else (consent lapsed, a new check
  // under way) goes through the agent, which knows what it may send.
  if (state == NICE_COMPONENT_STATE_READY) {
    if (p->connected_) p->routeSender();
  } else if (p->sender_) {
    p->sender_->unroute();
  }
  if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) &&
      p->role_ == Dtls::Role::Client) {
    p->startDtls();
  }
  if (state == NICE_COMPONENT_STATE_FAILED) {
    // Failing once the connection was up: the server stopped answering the consent checks on
    // our path.
    if (p->connected_) {
      p->fail(Error("the media server stopped answering on the media connection", &kMediaPathLost));
      return;
    }
    p->fail(Error(p->kind_ == PeerKind::Publisher
                      ? "the media connection to the server failed"
                      : "the receiving connection to the media server failed"));
  }
}

void LeanPeer::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* p = static_cast<LeanPeer*>(data);
  if (p->closing_ || len == 0) return;
  const auto first = static_cast<std::uint8_t>(buf[0]);
  // RTP and RTCP start with 128 to 191; of them only RTCP (packet types 192 to 223: the server's
  // reports) is of use to a sender.
  if (first >= 128 && first <= 191) {
    const auto type = len > 1 ? static_cast<std::uint8_t>(buf[1]) : 0;
    if (type >= 192 && type <= 223) p->takeRtcp({reinterpret_cast<std::uint8_t*>(buf), len});
    return;
  }
  // DTLS records start with a content type of 20 to 63.
  if (first < 20 || first > 63) return;
  p->dtls_->receive({reinterpret_cast<const std::uint8_t*>(buf), len});
  p->dtlsMoved();
}

void LeanPeer::onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*,
                              gpointer data) {
  auto* p = static_cast<LeanPeer*>(data);
  if (p->closing_) return;
  if (p->role_ == Dtls::Role::Client) p->startDtls();
  if (!p->connected_) return;
  // Another pair: the old route goes at once, the new one once the component is ready.
  if (p->sender_) p->sender_->unroute();
  if (p->iceState_ == NICE_COMPONENT_STATE_READY) p->routeSender();
}

// The sender goes straight to the chosen pair's socket and address, when it has one.
void LeanPeer::routeSender() {
  if (!sender_ || agent_ == nullptr) return;
  if (iceState_ != NICE_COMPONENT_STATE_READY) {
    sender_->unroute();
    return;
  }
  GPtr<GSocket> socket(nice_agent_get_selected_socket(agent_, stream_, 1));
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (socket && nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) &&
      remote != nullptr) {
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    if (to.ss_family == AF_INET) toLen = sizeof(sockaddr_in);
    if (to.ss_family == AF_INET6) toLen = sizeof(sockaddr_in6);
  }
  if (toLen == 0) {
    sender_->unroute();
    return;
  }
  if (auto routed = sender_->route(g_socket_get_fd(socket.get()), to, toLen); !routed.ok()) {
    fail(routed.error());
  }
}

gboolean LeanPeer::onDtlsTimer(gpointer data) {
  auto* p = static_cast<LeanPeer*>(data);
  // The member lets go of this source first, because dtlsMoved() may put the next timer there.
  // Returning G_SOURCE_REMOVE ends this one.
  p->dtlsTimer_.release();
  p->dtls_->handleTimeout();
  p->dtlsMoved();
  return G_SOURCE_REMOVE;
}

// Each timer fires once, and the delay is asked afresh every time, since OpenSSL lengthens it with
// each resend.
void LeanPeer::armDtlsTimer() {
  dtlsTimer_.reset();
  long ms = dtls_->timeoutMs();
  if (ms < 0) return;
  GSource* t = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(t, &LeanPeer::onDtlsTimer, this, nullptr);
  g_source_attach(t, loop_->context());
  dtlsTimer_.reset(t);
}

void LeanPeer::dtlsMoved() {
  if (closing_) return;
  switch (dtls_->state()) {
    case Dtls::State::Handshaking:
      armDtlsTimer();
      return;
    case Dtls::State::Connected:
      dtlsTimer_.reset();
      if (!connected_) up();
      return;
    case Dtls::State::Failed:
      dtlsTimer_.reset();
      fail(Error(dtls_->why()));
      return;
    case Dtls::State::Closed:
      dtlsTimer_.reset();
      serverClosed(dtls_->why());
      return;
  }
}

// The handshake is done: the keys arm the sender, and media can flow.
void LeanPeer::up() {
  auto keys = dtls_->srtpKeys();
  if (!keys.ok()) {
    fail(keys.error());
    return;
  }
  // One session per thread that uses it: RTP on the writer's, RTCP each way on the loop's.
  auto rtp = Srtp::Make(Srtp::Direction::Outbound, keys->profile, keys->local);
  auto rtcpOut = Srtp::Make(Srtp::Direction::Outbound, keys->profile, keys->local);
  auto rtcpIn = Srtp::Make(Srtp::Direction::Inbound, keys->profile, keys->remote);
  for (const auto* made : {&rtp, &rtcpOut, &rtcpIn}) {
    if (!made->ok()) {
      fail(made->error());
      return;
    }
  }
  connected_ = true;
  rtcpIn_ = std::move(*rtcpIn);
  if (sender_) {
    NiceAgent* agent = agent_;
    const guint stream = stream_;
    auto weak = std::weak_ptr<Peer>(shared_from_this());
    auto loop = loop_;
    sender_->arm(
        std::move(*rtp),
        [agent, stream](std::span<const std::uint8_t> d) {
          nice_agent_send(agent, stream, 1, static_cast<guint>(d.size()),
                          reinterpret_cast<const gchar*>(d.data()));
        },
        // From the writer's thread: the connection fails on the loop's.
        [weak, loop](const Error& why) {
          loop->post([weak, why] {
            if (auto self = weak.lock()) static_cast<LeanPeer&>(*self).fail(why);
          });
        });
    routeSender();
    rtcpOut_ = std::move(*rtcpOut);
    GSource* t = g_timeout_source_new(kReportIntervalMs);
    g_source_set_callback(t, &LeanPeer::onReportTimer, this, nullptr);
    g_source_attach(t, loop_->context());
    reportTimer_.reset(t);
  }
  events_.connected();
}

gboolean LeanPeer::onReportTimer(gpointer data) {
  static_cast<LeanPeer*>(data)->sendReport();
  return G_SOURCE_CONTINUE;
}

// A sender report with our CNAME: where our RTP timestamps stand against the wall clock.
void LeanPeer::sendReport() {
  if (closing_ || !sender_ || !rtcpOut_ || !track_) return;
  auto s = sender_->stats();
  if (s.packets == 0) return;
  std::uint8_t buf[256] = {};
  const std::uint64_t ntp = ntpNow();
  const std::int64_t sinceUs = g_get_monotonic_time() - s.lastSentUs;
  const auto rtpNow = static_cast<std::uint32_t>(
      s.lastTs + static_cast<std::uint32_t>(sinceUs * sender_->clockRate() / 1000000));
  std::uint8_t* p = buf;
  put32(p, (0x80u << 24) | (kSenderReport << 16) | 6u);
  put32(p + 4, track_->ssrc);
  put32(p + 8, static_cast<std::uint32_t>(ntp >> 32));
  put32(p + 12, static_cast<std::uint32_t>(ntp));
  put32(p + 16, rtpNow);
  put32(p + 20, s.packets);
  put32(p + 24, s.octets);
  // SDES: one chunk, our CNAME, then the end item and padding to a whole word.
  std::uint8_t* d = buf + 28;
  const std::string& cname = track_->cname;
  std::size_t chunk = 4 + 2 + cname.size() + 1;
  chunk = (chunk + 3) & ~std::size_t{3};
  put32(d, (0x81u << 24) | (202u << 16) | static_cast<std::uint32_t>(chunk / 4));
  put32(d + 4, track_->ssrc);
  d[8] = 1;
  d[9] = static_cast<std::uint8_t>(cname.size());
  std::memcpy(d + 10, cname.data(), cname.size());
  const std::size_t len = 28 + 4 + chunk;
  protectAndSend(buf, len, sizeof buf);
}

// Our RTCP leaves through the agent: a few packets a second, and the agent keeps to its consent.
std::size_t LeanPeer::protectAndSend(std::uint8_t* buf, std::size_t len, std::size_t cap) {
  if (!rtcpOut_ || agent_ == nullptr) return 0;
  std::size_t n = rtcpOut_->protectRtcp({buf, cap}, len);
  if (n == 0) return 0;
  nice_agent_send(agent_, stream_, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(buf));
  return n;
}

// Leaving: an empty receiver report and a goodbye for our source (RFC 3550's compound form), so
// the server knows the stream has ended and not merely stalled.
void LeanPeer::sendBye() {
  if (!connected_ || !track_ || !rtcpOut_ || failed_) return;
  std::uint8_t buf[128] = {};
  put32(buf, (0x80u << 24) | (kReceiverReport << 16) | 1u);
  put32(buf + 4, track_->ssrc);
  put32(buf + 8, (0x81u << 24) | (kBye << 16) | 1u);
  put32(buf + 12, track_->ssrc);
  protectAndSend(buf, 16, sizeof buf);
}

// The server's RTCP: checked and decrypted, then read for the reports on our stream and a BYE.
void LeanPeer::takeRtcp(std::span<std::uint8_t> packet) {
  if (!rtcpIn_ || !track_) return;
  std::size_t n = rtcpIn_->unprotectRtcp(packet, packet.size());
  if (n == 0) return;  // not the server's, or a replay
  auto seen = rtcp::read(packet.first(n), track_->ssrc);
  if (seen.report) receiverReport(*seen.report);
  if (seen.bye) serverClosed("the media server ended the audio connection");
}

// One report block: if it is about our stream and says it loses much, a log line with the loss and
// the round trip.
void LeanPeer::receiverReport(const rtcp::ReportBlock& block) {
  if (block.fractionLost < kLossWorthALine) return;
  const std::int64_t now = g_get_monotonic_time();
  if (lastLossLogUs_ != 0 && now - lastLossLogUs_ < kLossLineEveryUs) return;
  lastLossLogUs_ = now;
  std::string rtt = "unknown";
  if (auto ms = rtcp::roundTripMs(block, static_cast<std::uint32_t>(ntpNow() >> 16))) {
    rtt = std::to_string(*ms) + " ms";
  }
  logf("feed %s: the media server is losing %d%% of its audio (%d packets so far; round trip %s)",
       label_.empty() ? std::string("?") : label_, block.fractionLost * 100 / 256,
       block.cumulativeLost, rtt);
}

// The server ends the connection and says why on the signalling a moment later: that reason is
// the one to keep.
void LeanPeer::serverClosed(const std::string& why) {
  if (std::exchange(closeNoticed_, true)) return;
  auto weak = std::weak_ptr<Peer>(shared_from_this());
  loop_->after(kClosedGrace, [weak, why] {
    if (auto self = weak.lock()) static_cast<LeanPeer&>(*self).fail(Error(why));
  });
}

// Reports the first failure only, and none once closing has begun.
void LeanPeer::fail(const Error& why) {
  if (failed_ || closing_) return;
  failed_ = true;
  events_.failed(why);
}

void LeanPeer::close(Clock::time_point, std::function<void()> done) {
  if (!closing_) sendBye();
  closing_ = true;
  stop();
  done();
}

// The order matters. The sender lets go of the agent first, DTLS sends its closing alert while the
// agent can still carry it, and the callbacks are cut before the stream and agent go. The null
// agent_ makes a second call, such as the destructor's after close(), end early.
void LeanPeer::stop() {
  if (sender_) sender_->detach();
  dtlsTimer_.reset();
  reportTimer_.reset();
  if (agent_ == nullptr) return;
  if (dtls_) dtls_->close();
  for (gulong h : handlers_) g_signal_handler_disconnect(agent_, h);
  handlers_.clear();
  nice_agent_attach_recv(agent_, stream_, 1, loop_->context(), nullptr, nullptr);
  nice_agent_remove_stream(agent_, stream_);
  g_object_unref(agent_);
  agent_ = nullptr;
}

}  // namespace belvane::rtc
