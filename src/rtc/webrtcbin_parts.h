// The pieces a webrtcbin peer connection is made from that hold no state of the connection: its
// session descriptions and the promises that carry them, the candidate inits the server speaks,
// and the pipeline's odd parts (the UPnP switch, a sink for unasked-for media, the track's pad).
//
// Threads: plain functions, callable on any thread; the promise readers block until the promise
// is answered, so they belong in webrtcbin's promise callbacks, where it already is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "rtc/gst_owners.h"
#include "rtc/track_binding.h"

namespace belvane::rtc::webrtcbin {

// --- descriptions ---

// The mids of the m-sections of an SDP, in order.
std::vector<std::string> midsOf(const GstSDPMessage* sdp);

// Why an answered promise failed, `refused` leading webrtcbin's own words; none when it did not.
std::optional<Error> promiseFailure(GstPromise* promise, const char* refused);

// The description (`field`: "offer" or "answer") in a promise's reply, or the error it carries.
Result<DescPtr> descriptionFrom(GstPromise* promise, const char* field);

// A description the server sent, as webrtcbin takes it.
Result<DescPtr> parseDescription(GstWebRTCSDPType type, const std::string& text);

// --- ICE candidates ---

// The candidate init (JSON text) the server takes for one of our candidates.
std::string candidateInit(guint mline, const std::string& candidate,
                          const std::vector<std::string>& mids);

// One of the server's candidates, as webrtcbin takes it.
struct RemoteCandidate {
  guint mline = 0;
  std::string candidate;
};

// The server's candidate init; none when it is unreadable or no candidate line (webrtcbin would
// take anything without the "candidate:" prefix as the end of the candidates).
std::optional<RemoteCandidate> readCandidateInit(const std::string& init);

// --- the pipeline ---

// The server is on the LAN: asking the router for port mappings is pointless, and libnice's
// UPnP helper thread outlives a connection torn down while it is still gathering.
void disableUpnp(GstElement* webrtc);

// For webrtcbin's "pad-added": media we never asked for still needs somewhere to go.
void sinkIncomingPad(GstElement* webrtc, GstPad* pad, gpointer);

// Pushes each frame from the writer's thread straight through `pad` (the payloader, webrtcbin,
// the socket): no queue and no thread hand-off on the way.
std::shared_ptr<FrameSink> padSink(GstPad* pad);

}  // namespace belvane::rtc::webrtcbin
