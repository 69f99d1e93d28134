// The WebRTC peer connection to the media server, as the room session sees it. It makes and takes
// the session descriptions, trickles ICE candidates both ways, reports the connection's state,
// and when closed waits until it can be stopped cleanly.
//
// The room has one connection, the publisher's: it offers and carries our track (the server's
// single-connection join never offers a receiving one). Its implementation is the lean one made
// of libnice, OpenSSL's DTLS and our SRTP sender (lean_peer.h), which sends each frame on the
// writer's thread and needs no thread per connection.
//
// Threads: kind() and the destructor (once closed) on any thread; every other method, and every
// event, on the loop's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "rtc/loop.h"
#include "rtc/track_binding.h"
#include "rtc/types.h"

namespace belvane::rtc {

enum class PeerKind { Publisher, Subscriber };

// The kind of a connection's failure when the media server stopped answering on its media path
// (its consent to receive lapsed): the session names the track in the error.
inline constexpr char kMediaPathLost = 0;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  struct Events {
    // A local ICE candidate, as the JSON of an RTCIceCandidateInit.
    std::function<void(const std::string& candidateInit)> candidate;
    // Our description is set and goes to the server: the offer of a publisher, or a
    // subscriber's answer to the server's offer `offerId`.
    std::function<void(const std::string& sdp, std::uint32_t offerId)> description;
    std::function<void()> connected;
    // Making or taking a description failed.
    std::function<void(const Error&)> negotiationFailed;
    // The connection failed.
    std::function<void(const Error&)> failed;
  };

  // Where the track's frames go, and the id the server knows the track by.
  struct OpusSource {
    std::shared_ptr<FrameSink> sink;
    std::string cid;
  };

  virtual ~Peer() = default;

  virtual PeerKind kind() const = 0;
  virtual bool started() const = 0;

  virtual Result<void> start() = 0;
  // Publisher: the track's media path, Opus at the codec's rate, sent only.
  virtual Result<OpusSource> addOpusSource(const CodecCapability& codec) = 0;
  virtual Result<void> play() = 0;
  // The track's name, for the connection's log lines.
  virtual void setLabel(const std::string&) {}

  // Publisher: makes the offer once the track can be described.
  virtual void createOffer() = 0;
  // The server's answer (publisher) or its offer `id` (subscriber, which then answers).
  virtual void setRemoteDescription(const std::string& sdp, std::uint32_t id) = 0;
  // A server candidate, as the JSON of an RTCIceCandidateInit.
  virtual void addRemoteCandidate(const std::string& candidateInit) = 0;

  // Ignores everything from now on, waits until the connection can be stopped (until `deadline`
  // at most), stops it and runs `done`.
  virtual void close(Clock::time_point deadline, std::function<void()> done) = 0;
};

}  // namespace belvane::rtc
