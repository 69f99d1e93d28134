// A small LiveKit real-time client that publishes: LiveKit signalling (protobuf over a libsoup
// WebSocket, the single-connection join of livekit-server 1.9 and later) and media through a lean
// connection of our own (libnice, OpenSSL's DTLS, our RTP and SRTP). Every room connection runs
// on a GLib main context and thread that it shares with up to seven other rooms; leaving (or
// destroying the room) frees every GLib, OpenSSL and socket resource of the connection, and the
// last room of a loop to leave stops and joins its thread.
//
//   auto room = rtc::Room::Join(scope, "ws://127.0.0.1:7880", token);
//   auto track = rtc::LocalSampleTrack::Create({"audio/opus", 48000, 2});
//   room->PublishTrack(scope, *track, {.name = "Pulpit", .source = rtc::TrackSource::Microphone});
//   track->WriteSample({bytes, 20ms});   // fails once the session has ended
//   room->Leave(rtc::DisconnectReason::ClientInitiated);
//
// The access token is a secret: it travels only in the Authorization header and never appears in
// an error text or a log line.
//
// Threads: a Room's and a track's methods may be called from any thread, several at once. Join,
// PublishTrack, Leave and the destructor block while they wait on the server or on the teardown
// (each within its bound). Nothing calls back into the caller.
// Locks: a room keeps its state in its session (session.h); a track's writes and its room share
// the track's binding lock (track_binding.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/scope.h"
#include "rtc/types.h"

namespace belvane::rtc {

struct TrackBinding;
class LoopLease;
class Room;
class Session;

// A local track fed with whole encoded frames. Samples written before it is published are dropped;
// once the room's session has ended (left, the server's leave, signalling closed, transport
// failed) every write fails with the reason.
class LocalSampleTrack {
 public:
  static Result<std::shared_ptr<LocalSampleTrack>> Create(const CodecCapability& codec);
  ~LocalSampleTrack();
  LocalSampleTrack(const LocalSampleTrack&) = delete;
  LocalSampleTrack& operator=(const LocalSampleTrack&) = delete;

  // The frame goes out as RTP whose timestamp advances by `duration` at the codec's clock rate.
  Result<void> WriteSample(const Sample& sample);
  const CodecCapability& codec() const { return codec_; }

 private:
  friend class Room;
  explicit LocalSampleTrack(CodecCapability codec);
  CodecCapability codec_;
  std::shared_ptr<TrackBinding> binding_;
};

class Room {
 public:
  // Joins the room named in the token. Fails with the server's refusal (the token cut out of it),
  // an unreachable server, a server too old for the single-connection join (kServerTooOld of
  // signal_client.h), a timeout, or the scope's cancellation.
  static Result<std::unique_ptr<Room>> Join(const Scope& scope, const std::string& url,
                                            const std::string& token,
                                            const JoinOptions& options = {});
  // Leaves as ClientInitiated when still joined.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Announces the track, negotiates the sending connection and returns once media can flow.
  Result<void> PublishTrack(const Scope& scope, LocalSampleTrack& track,
                            const PublishOptions& options);

  // Tells the server, closes the signalling and frees the connection; later calls do nothing.
  void Leave(DisconnectReason reason);

  std::string name() const;      // the room's name, from the server's join answer
  std::string identity() const;  // ours, from the token
  bool subscriberPrimary() const;
  // Why the session ended, or nothing while it is up.
  std::optional<Error> ended() const;

 private:
  Room(std::unique_ptr<LoopLease> lease, std::shared_ptr<Session> s);
  std::unique_ptr<LoopLease> lease_;  // the shared loop, held while the session may use it
  std::shared_ptr<Session> s_;
};

}  // namespace belvane::rtc
