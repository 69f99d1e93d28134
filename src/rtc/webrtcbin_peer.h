// A peer connection made of one webrtcbin in a pipeline of its own. It holds the server's
// candidates until the remote description is in place, and when closed waits for webrtcbin to be
// idle before stopping it.
//
// Threads: as Peer. webrtcbin calls back on GStreamer's threads: there only ops_ and gathering_
// (atomics) are touched and the rest is posted to the loop, through a Ref that names the
// connection weakly.
// Locks: a leaf lock in webrtcbin_peer.cpp guards making, reading and freeing a Ref; no other
// lock is taken while it is held, and none of this class's state needs one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "rtc/gst_owners.h"
#include "rtc/loop.h"
#include "rtc/peer.h"
#include "rtc/track_binding.h"
#include "rtc/types.h"

namespace belvane::rtc {

class WebrtcbinPeer final : public Peer {
 public:
  static std::shared_ptr<WebrtcbinPeer> Make(std::shared_ptr<Loop> loop, PeerKind kind,
                                             Events events);
  // Stops the pipeline if close() has not.
  ~WebrtcbinPeer() override;
  WebrtcbinPeer(const WebrtcbinPeer&) = delete;
  WebrtcbinPeer& operator=(const WebrtcbinPeer&) = delete;

  PeerKind kind() const override { return kind_; }
  bool started() const override { return pipeline_ != nullptr; }

  // Creates the pipeline with its webrtcbin.
  Result<void> start() override;
  // Publisher: a source pad of our own (Opus at the codec's rate) -> rtpopuspay -> a send-only
  // transceiver. The sink pushes each frame down the pipeline on the writer's own thread.
  Result<OpusSource> addOpusSource(const CodecCapability& codec) override;
  Result<void> play() override;

  // Publisher: makes the offer once webrtcbin has the caps it describes the track from.
  void createOffer() override;
  void setRemoteDescription(const std::string& sdp, std::uint32_t id) override;
  void addRemoteCandidate(const std::string& candidateInit) override;
  // Waits for webrtcbin to be idle before stopping the pipeline.
  void close(Clock::time_point deadline, std::function<void()> done) override;

 private:
  struct Ref;
  WebrtcbinPeer(std::shared_ptr<Loop> loop, PeerKind kind, Events events);

  Ref* ref(std::uint32_t id = 0);
  static void freeRef(gpointer data, GClosure*);
  static void freeRefNotify(gpointer data);
  static void postFrom(gpointer data, std::function<void(WebrtcbinPeer&, std::uint32_t)> fn);
  static void opDone(gpointer data);

  static void onLocalCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data);
  static void onNegotiationNeeded(GstElement*, gpointer data);
  static void onOfferCreated(GstPromise* promise, gpointer data);
  static void onRemoteSet(GstPromise* promise, gpointer data);
  static void onAnswerCreated(GstPromise* promise, gpointer data);
  static void onLocalSet(GstPromise*, gpointer data);
  static gboolean onBus(GstBus*, GstMessage* msg, gpointer data);

  void capsArrived();
  void sendDescription(std::uint32_t offerId, Result<DescPtr> desc);
  void remoteSet(std::uint32_t offerId, const std::optional<Error>& failure);
  void setLocal(GstWebRTCSessionDescription* desc);
  void sendCandidate(guint mline, const std::string& candidate);
  void connectionState(GstWebRTCPeerConnectionState state);
  bool busy() const;
  void stop();

  const std::shared_ptr<Loop> loop_;
  const PeerKind kind_;
  const Events events_;

  GstElement* pipeline_ = nullptr;  // owned
  GstElement* webrtc_ = nullptr;    // owned by the pipeline
  GstPad* srcPad_ = nullptr;        // owned; linked to the payloader
  CodecCapability codec_;
  GSourcePtr busWatch_;
  std::vector<gulong> handlers_;  // on webrtc_
  std::vector<std::string> mids_;
  std::vector<std::pair<guint, std::string>> pendingCandidates_;  // before the remote description
  bool remoteSet_ = false;
  Clock::time_point lastCandidate_{};  // when a remote candidate was last handed to webrtcbin
  bool capsReady_ = false;
  bool offerWanted_ = false;
  bool closing_ = false;
  // Set on GStreamer's threads directly, not posted: posted work is ignored once closing, and
  // the settle before the stop reads them then.
  std::atomic<int> ops_{0};             // operations asked of webrtcbin, promise not yet back
  std::atomic<bool> gathering_{false};  // ICE candidates are being gathered
};

}  // namespace belvane::rtc
