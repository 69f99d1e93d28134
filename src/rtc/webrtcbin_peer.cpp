/*
 * Runs one webrtcbin through offer and answer, from building its pipeline to stopping it. The
 * order is start(), then addOpusSource() when publishing, then play(); after that descriptions and
 * candidates flow both ways. Each request to webrtcbin carries a promise whose callback lowers
 * ops_ on GStreamer's thread and, where there is a result, posts it to the loop, where the next
 * step is taken. A publisher offers and receives an answer; a subscriber receives an offer and,
 * once it is set, creates the answer. close() polls busy() until those requests and the ICE work
 * settle, then stop() releases everything.
 */
#include "rtc/webrtcbin_peer.h"

#include <mutex>

#include "rtc/webrtcbin_parts.h"

namespace belvane::rtc {

namespace {

using namespace std::chrono_literals;
using webrtcbin::descriptionFrom;
using webrtcbin::midsOf;
using webrtcbin::parseDescription;
using webrtcbin::promiseFailure;

// How long after the last remote candidate the connectivity checks count as starting.
constexpr auto kChecksStart = 500ms;

// GStreamer hands a Ref over to its threads through locks of its own, which ThreadSanitizer
// cannot see; making, reading and freeing a Ref under this leaf lock shows it the order.
std::mutex& refMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// A reference to the connection for callbacks arriving on GStreamer's threads, which may come
// after the connection is gone.
struct WebrtcbinPeer::Ref {
  // Weak because the signal handlers on webrtc_ own Refs: a strong pointer would let the
  // connection keep itself alive through its own pipeline.
  std::weak_ptr<WebrtcbinPeer> peer;
  std::uint32_t id = 0;  // the server offer's id, for answers
};

WebrtcbinPeer::WebrtcbinPeer(std::shared_ptr<Loop> loop, PeerKind kind, Events events)
    : loop_(std::move(loop)), kind_(kind), events_(std::move(events)) {}

std::shared_ptr<WebrtcbinPeer> WebrtcbinPeer::Make(std::shared_ptr<Loop> loop, PeerKind kind,
                                                   Events events) {
  // make_shared cannot reach the private constructor. The object has to be held by a shared_ptr
  // before start(), since ref() calls shared_from_this().
  return std::shared_ptr<WebrtcbinPeer>(
      new WebrtcbinPeer(std::move(loop), kind, std::move(events)));
}

// Harmless after close(): stop() returns early once pipeline_ is null.
WebrtcbinPeer::~WebrtcbinPeer() { stop(); }

// Each call allocates a new Ref that belongs to the one handler or promise it is given to, which
// frees it through freeRef or freeRefNotify. It cannot be used in the constructor or destructor,
// where shared_from_this() has no owner to share.
WebrtcbinPeer::Ref* WebrtcbinPeer::ref(std::uint32_t id) {
  std::lock_guard lock(refMu());
  return new Ref{std::static_pointer_cast<WebrtcbinPeer>(shared_from_this()), id};
}

// Signal closures and promises expect destroy callbacks of different signatures; both end in the
// same delete.
void WebrtcbinPeer::freeRef(gpointer data, GClosure*) { freeRefNotify(data); }

void WebrtcbinPeer::freeRefNotify(gpointer data) {
  std::lock_guard lock(refMu());
  delete static_cast<Ref*>(data);
}

// Posts `fn` to the connection's loop from a GStreamer thread, if the connection still exists.
void WebrtcbinPeer::postFrom(gpointer data, std::function<void(WebrtcbinPeer&, std::uint32_t)> fn) {
  // Only the copy is made under the lock. Releasing a strong pointer can run the destructor, whose
  // stop() frees Refs and takes this same non-recursive mutex, so promoting the weak pointer while
  // holding it could deadlock.
  Ref copy;
  {
    std::lock_guard lock(refMu());
    copy = *static_cast<const Ref*>(data);
  }
  auto p = copy.peer.lock();
  if (!p) return;
  // The task holds p strongly, so the connection lives until fn has run. The id is captured by
  // value because the Ref may be freed before then.
  p->loop_->post([p, id = copy.id, fn = std::move(fn)] { fn(*p, id); });
}

void WebrtcbinPeer::opDone(gpointer data) {
  std::weak_ptr<WebrtcbinPeer> weak;
  {
    std::lock_guard lock(refMu());
    weak = static_cast<const Ref*>(data)->peer;
  }
  if (auto p = weak.lock()) {
    // Lowers the count by one but never below zero: 2 becomes 1, and 0 skips the loop. A failed
    // exchange reloads n, so a change made by another thread in between is not lost.
    int n = p->ops_.load();
    while (n > 0 && !p->ops_.compare_exchange_weak(n, n - 1)) {
    }
  }
}

Result<void> WebrtcbinPeer::start() {
  const bool pub = kind_ == PeerKind::Publisher;
  pipeline_ = gst_pipeline_new(pub ? "publisher" : "subscriber");
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  // Either element may be missing, for instance when the webrtcbin plugin is not installed. Both
  // pointers end up null, so started() stays false and stop() has nothing to do.
  if (pipeline_ == nullptr || webrtc_ == nullptr) {
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    if (pipeline_ != nullptr) gst_object_unref(gst_object_ref_sink(pipeline_));
    pipeline_ = nullptr;
    return Error(pub ? "couldn't create the media pipeline"
                     : "couldn't create the receiving media pipeline");
  }
  // A new element has a floating reference; sinking it makes pipeline_ a real owner, which stop()
  // later releases. webrtc_ is left floating so that gst_bin_add() hands it to the pipeline.
  gst_object_ref_sink(pipeline_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Done before the pipeline leaves the NULL state, so the setting is in place before gathering
  // can begin.
  webrtcbin::disableUpnp(webrtc_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  // The handler ids are kept so that stop() can disconnect them. Every connection gets a Ref of
  // its own, because disconnecting frees the one attached to it.
  handlers_.push_back(g_signal_connect_data(webrtc_, "on-ice-candidate",
                                            G_CALLBACK(&WebrtcbinPeer::onLocalCandidate), ref(),
                                            &WebrtcbinPeer::freeRef, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(webrtc_, "notify::connection-state",
                                            G_CALLBACK(&WebrtcbinPeer::onConnectionState), ref(),
                                            &WebrtcbinPeer::freeRef, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(webrtc_, "notify::ice-gathering-state",
                                            G_CALLBACK(&WebrtcbinPeer::onGatheringState), ref(),
                                            &WebrtcbinPeer::freeRef, GConnectFlags(0)));
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  busWatch_.reset(gst_bus_create_watch(bus));
  gst_object_unref(bus);
  // A raw this is enough here, unlike in the signal handlers: the watch is dispatched by the
  // loop's context, not by a streaming thread, and stop() resets it first.
  g_source_set_callback(busWatch_.get(), G_SOURCE_FUNC(&WebrtcbinPeer::onBus), this, nullptr);
  g_source_attach(busWatch_.get(), loop_->context());
  if (!pub) {
    handlers_.push_back(
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&webrtcbin::sinkIncomingPad), nullptr));
  }
  return {};
}

// Needs the pipeline from start(), and has to run before play(), which sends the opening events
// through srcPad_.
Result<WebrtcbinPeer::OpusSource> WebrtcbinPeer::addOpusSource(const CodecCapability& codec) {
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  if (pay == nullptr) return Error("couldn't create the media pipeline");
  g_object_set(pay, "pt", 111, nullptr);
  // From here the pipeline owns the payloader, so the error returns below do not release it.
  gst_bin_add(GST_BIN(pipeline_), pay);
  // Kept for play(), which builds the caps from the clock rate and channel count.
  codec_ = codec;
  srcPad_ = gst_pad_new("opus", GST_PAD_SRC);
  // This pad belongs to no element, so the connection must own it itself.
  gst_object_ref_sink(srcPad_);
  GstPad* paySink = gst_element_get_static_pad(pay, "sink");
  bool linked = paySink != nullptr && gst_pad_link(srcPad_, paySink) == GST_PAD_LINK_OK;
  if (paySink != nullptr) gst_object_unref(paySink);
  // A pad outside an element is not activated by the pipeline's state change, and an inactive pad
  // refuses buffers. On failure srcPad_ stays set and stop() releases it.
  if (!linked || !gst_pad_set_active(srcPad_, TRUE)) {
    return Error("couldn't link the media pipeline");
  }
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  // Requesting the sink pad is what makes webrtcbin create the transceiver looked up below.
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  linked = paySrc != nullptr && sink != nullptr && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
  // webrtcbin describes the track from the caps its pad received, and says it needs
  // negotiating only once every pad has them: the offer waits for that.
  handlers_.push_back(g_signal_connect_data(webrtc_, "on-negotiation-needed",
                                            G_CALLBACK(&WebrtcbinPeer::onNegotiationNeeded), ref(),
                                            &WebrtcbinPeer::freeRef, GConnectFlags(0)));
  // Identifies the track by its transceiver's object name; it stays empty when the pad has no
  // transceiver.
  std::string cid;
  if (sink != nullptr) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
      // A transceiver is send-and-receive by default, which would make the offer ask for media in
      // return.
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      cid = GST_OBJECT_NAME(trans);
      gst_object_unref(trans);
    }
    gst_object_unref(sink);
  }
  if (paySrc != nullptr) gst_object_unref(paySrc);
  // Checked only after both pad references are dropped, so the failure path leaks neither.
  if (!linked) return Error("couldn't link the media pipeline");
  return OpusSource{webrtcbin::padSink(srcPad_), cid};
}

Result<void> WebrtcbinPeer::play() {
  // The state goes up before the events are pushed, because that change activates the pads the
  // events travel through.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error(kind_ == PeerKind::Publisher ? "couldn't start the media pipeline"
                                              : "couldn't start the receiving media pipeline");
  }
  if (srcPad_ != nullptr) {
    // What a source element would send before its first frame; the caps reach webrtcbin now,
    // so that it can describe the track before any frame is written.
    GCharPtr stream(g_strdup_printf("belvane-%p", static_cast<void*>(srcPad_)));
    // These fields are what webrtcbin ends up describing, by way of the payloader. A codec_ with
    // clockRate 48000 and channels 2 gives caps with rate 48000 and channels 2.
    CapsPtr caps(gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, codec_.clockRate,
                                     "channels", G_TYPE_INT, codec_.channels,
                                     "channel-mapping-family", G_TYPE_INT, 0, nullptr));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // GStreamer requires this order before the first buffer: stream-start, caps, segment. Each
    // push takes ownership of its event, and the first refusal skips the rest.
    if (!gst_pad_push_event(srcPad_, gst_event_new_stream_start(stream.get())) ||
        !gst_pad_push_event(srcPad_, gst_event_new_caps(caps.get())) ||
        !gst_pad_push_event(srcPad_, gst_event_new_segment(&segment))) {
      return Error("couldn't start the media pipeline");
    }
  }
  return {};
}

gboolean WebrtcbinPeer::onBus(GstBus*, GstMessage* msg, gpointer data) {
  auto* p = static_cast<WebrtcbinPeer*>(data);
  // Other message types are dropped without a report.
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gst_message_parse_error(msg, &raw, nullptr);
    GErrorPtr err(raw);
    p->events_.failed(
        Error(std::string("the media pipeline failed: ") + (err ? err->message : "unknown error")));
  }
  // Keeps the watch installed; returning the remove value would end error reporting after the
  // first message.
  return G_SOURCE_CONTINUE;
}

void WebrtcbinPeer::onNegotiationNeeded(GstElement*, gpointer data) {
  postFrom(data, [](WebrtcbinPeer& p, std::uint32_t) { p.capsArrived(); });
}

// The caps and the wish for an offer can come in either order, and the later one triggers it. If
// the signal fires again with no offer waiting, nothing is sent.
void WebrtcbinPeer::capsArrived() {
  capsReady_ = true;
  if (offerWanted_) createOffer();
}

void WebrtcbinPeer::createOffer() {
  if (closing_ || webrtc_ == nullptr) return;
  if (!capsReady_) {
    // Remembered rather than refused: capsArrived() calls back in. Several requests before the
    // caps arrive lead to a single offer.
    offerWanted_ = true;
    return;
  }
  offerWanted_ = false;
  GstPromise* p = gst_promise_new_with_change_func(&WebrtcbinPeer::onOfferCreated, ref(),
                                                   &WebrtcbinPeer::freeRefNotify);
  // Raised before the signal is emitted, since the promise may be answered on another thread
  // before the emit returns. opDone() would then find 0 and leave it, and the late increment would
  // keep busy() true until the deadline.
  ++ops_;
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
  gst_promise_unref(p);
}

void WebrtcbinPeer::onOfferCreated(GstPromise* promise, gpointer data) {
  // The result is read here, while the promise is at hand. std::function needs a copyable closure,
  // so a shared_ptr carries the result and the loop moves it out.
  auto shared = std::make_shared<Result<DescPtr>>(descriptionFrom(promise, "offer"));
  opDone(data);
  postFrom(data, [shared](WebrtcbinPeer& p, std::uint32_t id) {
    p.sendDescription(id, std::move(*shared));
  });
}

void WebrtcbinPeer::onAnswerCreated(GstPromise* promise, gpointer data) {
  auto shared = std::make_shared<Result<DescPtr>>(descriptionFrom(promise, "answer"));
  opDone(data);
  // The id here is that of the server's offer, carried from setRemoteDescription() through two
  // Refs; for our own offers it is 0.
  postFrom(data, [shared](WebrtcbinPeer& p, std::uint32_t id) {
    p.sendDescription(id, std::move(*shared));
  });
}

// Our offer or answer is made: it becomes the local description and goes to the server.
void WebrtcbinPeer::sendDescription(std::uint32_t offerId, Result<DescPtr> desc) {
  // The connection may have started closing while this task waited in the loop, and starting
  // another operation would prolong the wait for idle.
  if (closing_ || webrtc_ == nullptr) return;
  if (!desc.ok()) {
    events_.negotiationFailed(desc.error());
    return;
  }
  GCharPtr text(gst_sdp_message_as_text((*desc)->sdp));
  // Stored before the local description is set, because that starts gathering and sendCandidate()
  // looks up each candidate's mid here.
  mids_ = midsOf((*desc)->sdp);
  // Requested before the text goes out, so that the server's answer cannot be handed to webrtcbin
  // ahead of the offer it answers.
  setLocal(desc->get());
  events_.description(text.get(), offerId);
}

void WebrtcbinPeer::setRemoteDescription(const std::string& sdp, std::uint32_t id) {
  if (closing_ || webrtc_ == nullptr) return;
  // The roles are fixed by kind: a publisher only ever receives answers and a subscriber only
  // offers.
  auto desc = parseDescription(
      kind_ == PeerKind::Publisher ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  if (!desc.ok()) {
    events_.negotiationFailed(desc.error());
    return;
  }
  // Candidates that arrive while the new description is being applied are queued again, on a
  // renegotiation as well as the first time.
  remoteSet_ = false;
  GstPromise* p = gst_promise_new_with_change_func(&WebrtcbinPeer::onRemoteSet, ref(id),
                                                   &WebrtcbinPeer::freeRefNotify);
  ++ops_;
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc->get(), p);
  gst_promise_unref(p);
}

void WebrtcbinPeer::onRemoteSet(GstPromise* promise, gpointer data) {
  // The refusal is turned into an Error here, on the callback's thread, so the posted task needs
  // nothing from the promise.
  const std::optional<Error> failure =
      promiseFailure(promise, "the media server's session description was refused");
  opDone(data);
  postFrom(data, [failure](WebrtcbinPeer& p, std::uint32_t id) { p.remoteSet(id, failure); });
}

void WebrtcbinPeer::remoteSet(std::uint32_t offerId, const std::optional<Error>& failure) {
  if (closing_) return;
  // On a refusal remoteSet_ stays false, so later candidates continue to be queued and no answer
  // is made.
  if (failure) {
    events_.negotiationFailed(*failure);
    return;
  }
  // Set in the same loop task that empties the queue, so no candidate can slip between the two or
  // overtake the held ones.
  remoteSet_ = true;
  for (auto& [mline, cand] : pendingCandidates_) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
    lastCandidate_ = Clock::now();
  }
  pendingCandidates_.clear();
  // Only a subscriber has been given an offer to answer; for a publisher the exchange ends here.
  // The offer's id goes on into the new Ref so the answer can be matched to it.
  if (kind_ == PeerKind::Subscriber) {
    GstPromise* answer = gst_promise_new_with_change_func(
        &WebrtcbinPeer::onAnswerCreated, ref(offerId), &WebrtcbinPeer::freeRefNotify);
    ++ops_;
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, answer);
    gst_promise_unref(answer);
  }
}

void WebrtcbinPeer::setLocal(GstWebRTCSessionDescription* desc) {
  GstPromise* done = gst_promise_new_with_change_func(&WebrtcbinPeer::onLocalSet, ref(),
                                                      &WebrtcbinPeer::freeRefNotify);
  ++ops_;
  // Gathering starts once the first description is in place; count it from now so that there
  // is no moment between the two when the pipeline looks idle. A later description (the
  // server renegotiating) reuses the bundled transport and gathers nothing new.
  GstWebRTCICEGatheringState gathered = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc_, "ice-gathering-state", &gathered, nullptr);
  // For a first description the state is NEW, so the flag goes up until onGatheringState() sees
  // COMPLETE. On a renegotiation it is already COMPLETE and the flag stays down; raised then, no
  // further notification would lower it and close() would run to its deadline.
  if (gathered != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) gathering_ = true;
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, done);
  gst_promise_unref(done);
}

// Lowers the count setLocal() raised, so that busy() can turn false.
void WebrtcbinPeer::onLocalSet(GstPromise*, gpointer data) { opDone(data); }

void WebrtcbinPeer::onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  // A notify signal carries no value, so the property is read back. The intermediate states change
  // nothing.
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::weak_ptr<WebrtcbinPeer> weak;
  {
    std::lock_guard lock(refMu());
    weak = static_cast<const Ref*>(data)->peer;
  }
  // The pointer is promoted after the lock is released, for the same reason as in postFrom().
  if (auto p = weak.lock()) p->gathering_ = false;
}

void WebrtcbinPeer::onLocalCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // The string is only guaranteed during the signal, so it is copied before the post. Null becomes
  // empty, which sendCandidate() drops.
  std::string cand = candidate != nullptr ? candidate : "";
  postFrom(data, [mline, cand](WebrtcbinPeer& p, std::uint32_t) { p.sendCandidate(mline, cand); });
}

void WebrtcbinPeer::sendCandidate(guint mline, const std::string& candidate) {
  // An empty candidate marks the end of gathering and is not passed to the server.
  if (closing_ || candidate.empty()) return;
  events_.candidate(webrtcbin::candidateInit(mline, candidate, mids_));
}

void WebrtcbinPeer::addRemoteCandidate(const std::string& candidateInit) {
  auto cand = webrtcbin::readCandidateInit(candidateInit);
  if (!cand) return;
  if (webrtc_ == nullptr || !remoteSet_) {
    // Holds at most 256 candidates; while 256 are waiting, a further one is dropped, which bounds
    // memory if the remote description never arrives.
    if (pendingCandidates_.size() < 256)
      pendingCandidates_.emplace_back(cand->mline, std::move(cand->candidate));
    return;
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", cand->mline, cand->candidate.c_str());
  // Restarts the short window in which busy() treats the connectivity checks as about to begin.
  lastCandidate_ = Clock::now();
}

void WebrtcbinPeer::onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // Read at the moment of the signal and carried by value, so each task reports the state that
  // raised it even if another has followed.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  postFrom(data, [state](WebrtcbinPeer& p, std::uint32_t) { p.connectionState(state); });
}

// Only failed and connected are passed on. A disconnected state may still recover, so it is not
// reported.
void WebrtcbinPeer::connectionState(GstWebRTCPeerConnectionState state) {
  if (closing_) return;
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    events_.failed(Error(kind_ == PeerKind::Publisher
                             ? "the media connection to the server failed"
                             : "the receiving connection to the media server failed"));
    return;
  }
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) events_.connected();
}

// Stopping webrtcbin while an operation, the gathering or the start of the connectivity checks
// is under way leaves libnice's agent referenced, with its sockets and receive thread, for good.
bool WebrtcbinPeer::busy() const {
  if (ops_.load() > 0 || gathering_.load()) return true;
  if (webrtc_ == nullptr) return false;
  GstWebRTCSessionDescription* remote = nullptr;
  GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "remote-description", &remote, "ice-connection-state", &ice, nullptr);
  // g_object_get returned a description the caller owns; the holder frees it on every return. It
  // is null until a remote description is set, and then no checks are expected.
  DescPtr owned(remote);
  // The checks start just after the candidates arrive (the receiving connection may stay
  // "new" for good, so this only covers a short moment).
  return owned && ice == GST_WEBRTC_ICE_CONNECTION_STATE_NEW &&
         Clock::now() - lastCandidate_ < kChecksStart;
}

void WebrtcbinPeer::close(Clock::time_point deadline, std::function<void()> done) {
  // Set before anything else, so posted tasks stop starting new operations and the count can only
  // fall. Repeated calls from the timer set it again without effect.
  closing_ = true;
  if (busy() && Clock::now() < deadline) {
    // The task holds the connection through self, so it survives the wait even if its owner lets
    // go. With 12 ms left, the checks come at about 0, 5, 10 and 15 ms, and the last one stops the
    // pipeline even if it is still busy.
    loop_->after(5ms, [self = shared_from_this(), deadline, done = std::move(done)] {
      self->close(deadline, done);
    });
    return;
  }
  stop();
  // Called once, after the pipeline is gone.
  done();
}

void WebrtcbinPeer::stop() {
  // Comes before the early return and before teardown, so no bus message is delivered to a
  // connection being taken apart.
  busWatch_.reset();
  if (pipeline_ == nullptr) return;
  // Done while webrtc_ is still alive and before the state change, so teardown's own state changes
  // are not reported as connection events. Disconnecting also frees each handler's Ref.
  for (gulong h : handlers_) g_signal_handler_disconnect(webrtc_, h);
  handlers_.clear();
  // Elements must reach the NULL state before their last reference goes; this also ends the
  // streaming threads.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (srcPad_ != nullptr) {
    // A PadSink may still hold this pad. Once inactive, it answers further pushes with a flushing
    // result, which send() reports as an error.
    gst_pad_set_active(srcPad_, FALSE);
    gst_object_unref(srcPad_);
    srcPad_ = nullptr;
  }
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  // The pipeline owned webrtcbin, so this pointer may dangle after the unref. Null is also what
  // the other methods test to see that the connection is stopped.
  webrtc_ = nullptr;
}

}  // namespace belvane::rtc
