// The lean publisher connection: ICE through a libnice agent on the loop's context (with RFC 7675
// consent checks: a path the server stopped answering on fails the connection), DTLS through
// OpenSSL (dtls.h), SRTP and SRTCP through libsrtp2 (srtp.h), and our own RTP (rtp_sender.h). It
// has no thread of its own: the loop runs ICE, the handshake, the sender reports and the server's
// receiver reports; each frame goes from the writer's thread through the SRTP protection to the
// socket (one system call), with no queue and no hand-off.
//
// Threads: as Peer. libnice calls back on the loop's thread (its context is the loop's), so
// every callback may name the connection plainly: close() and the destructor disconnect them
// on that thread before the agent goes.
// Locks: none of its own; the sender has one (rtp_sender.h).
#pragma once

#include <nice/agent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/owners.h"
#include "rtc/peer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_sender.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

namespace belvane::rtc {

class LeanPeer final : public Peer {
 public:
  static std::shared_ptr<LeanPeer> Make(std::shared_ptr<Loop> loop, PeerKind kind, Events events);
  // Frees the agent if close() has not.
  ~LeanPeer() override;
  LeanPeer(const LeanPeer&) = delete;
  LeanPeer& operator=(const LeanPeer&) = delete;

  PeerKind kind() const override { return kind_; }
  bool started() const override { return agent_ != nullptr; }

  // Makes the ICE agent (no candidates yet) and the DTLS side.
  Result<void> start() override;
  Result<OpusSource> addOpusSource(const CodecCapability& codec) override;
  Result<void> play() override { return {}; }
  void setLabel(const std::string& label) override { label_ = label; }

  // Publisher: the offer goes out, then the local candidates as they are found.
  void createOffer() override;
  void setRemoteDescription(const std::string& sdp, std::uint32_t id) override;
  void addRemoteCandidate(const std::string& candidateInit) override;
  void close(Clock::time_point deadline, std::function<void()> done) override;

 private:
  LeanPeer(std::shared_ptr<Loop> loop, PeerKind kind, Events events);

  static void onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data);
  static void onState(NiceAgent*, guint stream, guint component, guint state, gpointer data);
  static void onReceive(NiceAgent*, guint stream, guint component, guint len, gchar* buf,
                        gpointer data);
  static void onSelectedPair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                             NiceCandidate* remote, gpointer data);
  static gboolean onDtlsTimer(gpointer data);
  static gboolean onReportTimer(gpointer data);

  void addCandidate(const std::string& candidate);
  void startDtls();
  void takeRtcp(std::span<std::uint8_t> packet);
  void receiverReport(const rtcp::ReportBlock& block);
  void serverClosed(const std::string& why);
  void sendBye();
  void dtlsMoved();
  void armDtlsTimer();
  void up();
  void routeSender();
  void sendReport();
  std::size_t protectAndSend(std::uint8_t* buf, std::size_t len, std::size_t cap);
  void fail(const Error& why);
  void stop();

  const std::shared_ptr<Loop> loop_;
  const PeerKind kind_;
  const Events events_;

  NiceAgent* agent_ = nullptr;  // owned
  guint stream_ = 0;
  std::vector<gulong> handlers_;  // on agent_
  std::unique_ptr<Dtls> dtls_;
  sdp::Local local_;
  std::optional<sdp::Track> track_;
  std::shared_ptr<RtpSender> sender_;
  std::unique_ptr<Srtp> rtcpOut_;  // our reports
  std::unique_ptr<Srtp> rtcpIn_;   // the server's
  std::string label_;
  std::optional<Dtls::Role> role_;  // once the answer has said
  guint iceState_ = NICE_COMPONENT_STATE_DISCONNECTED;
  std::int64_t lastLossLogUs_ = 0;
  GSourcePtr dtlsTimer_;
  GSourcePtr reportTimer_;
  std::vector<std::string> pendingCandidates_;  // before the remote description
  std::string mid_ = "0";
  bool remoteSet_ = false;
  bool dtlsStarted_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool closeNoticed_ = false;
  bool closing_ = false;
};

}  // namespace belvane::rtc
