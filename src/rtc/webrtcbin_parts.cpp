/*
 * Converts between webrtcbin's GStreamer objects and the plain values its connection works with.
 * Promise replies and session text become an owned description or an Error, and candidates turn
 * into JSON inits and back. The vector from midsOf() is what candidateInit() later indexes by
 * m-line, so both must count sections the same way. The remaining functions adjust a live
 * pipeline, where most care goes into who owns each GStreamer reference.
 */
#include "rtc/webrtcbin_parts.h"

#include <gst/sdp/sdp.h>

#include "core/json.h"

namespace belvane::rtc::webrtcbin {

std::vector<std::string> midsOf(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    // A section without a mid still gets an entry, an empty string, so that index i keeps meaning
    // m-line i.
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

std::optional<Error> promiseFailure(GstPromise* promise, const char* refused) {
  // Waiting returns at once when the promise is already answered. An interrupted or expired
  // promise has no reply to read, so it ends here.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return Error("the media negotiation was interrupted");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  // A reply may be absent on success, as when setting a description, so null counts as no failure
  // here.
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  GErrorPtr err(raw);
  return Error(std::string(refused) + ": " + (err ? err->message : "unknown error"));
}

Result<DescPtr> descriptionFrom(GstPromise* promise, const char* field) {
  if (auto failure = promiseFailure(promise, "the media negotiation failed")) return *failure;
  const GstStructure* reply = gst_promise_get_reply(promise);
  // promiseFailure() lets a null reply through as success, but a description has to come from
  // somewhere, so it is an error at this point.
  if (reply == nullptr) return Error("the media negotiation gave no answer");
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc == nullptr) return Error("the media negotiation gave no description");
  return DescPtr(desc);
}

Result<DescPtr> parseDescription(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return Error("the media server sent a session description this client can't read");
  }
  // The new description takes ownership of sdp, so only the failure path above frees it.
  return DescPtr(gst_webrtc_session_description_new(type, sdp));
}

std::string candidateInit(guint mline, const std::string& candidate,
                          const std::vector<std::string>& mids) {
  Json init;
  init["candidate"] = candidate;
  init["sdpMid"] = mline < mids.size() ? mids[mline] : std::to_string(mline);
  init["sdpMLineIndex"] = mline;
  return writeJson(init);
}

std::optional<RemoteCandidate> readCandidateInit(const std::string& init) {
  auto parsed = readFirstJson(init);
  if (!parsed.ok()) return std::nullopt;
  std::string cand;
  std::int64_t mline = 0;
  (void)readString(*parsed, "candidate", cand);
  (void)readInt64(*parsed, "sdpMLineIndex", mline);
  // rfind with position 0 tests only the start of the string. A missing or non-string candidate
  // leaves cand empty and is turned away here too.
  if (cand.rfind("candidate:", 0) != 0 && cand.rfind("a=candidate:", 0) != 0) return std::nullopt;
  // An absent index is already 0; 64 is kept, while 65 or -1 becomes 0. The check precedes the
  // narrowing cast to guint.
  if (mline < 0 || mline > 64) mline = 0;
  return RemoteCandidate{static_cast<guint>(mline), std::move(cand)};
}

void disableUpnp(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  GObject* agent = nullptr;
  // The property is looked up first because the ICE object's class decides whether it exposes an
  // agent; without one nothing is changed.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

void sinkIncomingPad(GstElement* webrtc, GstPad* pad, gpointer) {
  // webrtcbin also announces its sink pads through this signal, and only source pads carry
  // received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return;
  // Without sync, data is dropped as it arrives instead of waiting for the clock; without async,
  // the sink does not hold up the pipeline's state change until data comes.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  GstObject* parent = gst_element_get_parent(webrtc);
  if (parent == nullptr) {
    gst_object_unref(sink);
    return;
  }
  gst_bin_add(GST_BIN(parent), sink);
  // An added element starts in the NULL state and would refuse data while the pipeline is already
  // running.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  gst_object_unref(parent);
}

namespace {

class PadSink final : public FrameSink {
 public:
  // The sink holds its own reference, so the pad outlives the connection's release of it for as
  // long as a writer keeps the sink.
  explicit PadSink(GstPad* pad) : pad_(GST_PAD(gst_object_ref(pad))) {}
  ~PadSink() override { gst_object_unref(pad_); }
  PadSink(const PadSink&) = delete;
  PadSink& operator=(const PadSink&) = delete;

  Result<void> send(std::span<const std::uint8_t> frame, std::uint64_t ptsNs,
                    std::uint64_t durationNs) override {
    // The bytes are copied, so the caller's span need only stay valid during this call.
    GstBuffer* buf = gst_buffer_new_memdup(frame.data(), frame.size());
    GST_BUFFER_PTS(buf) = ptsNs;
    GST_BUFFER_DURATION(buf) = durationNs;
    // The push takes ownership of the buffer whatever it returns, so the error path must not unref
    // it.
    GstFlowReturn flow = gst_pad_push(pad_, buf);
    if (flow != GST_FLOW_OK) {
      return Error(std::string("the track couldn't take the frame: ") + gst_flow_get_name(flow));
    }
    return {};
  }

 private:
  GstPad* pad_;
};

}  // namespace

std::shared_ptr<FrameSink> padSink(GstPad* pad) { return std::make_shared<PadSink>(pad); }

}  // namespace belvane::rtc::webrtcbin
