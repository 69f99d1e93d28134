// A small LiveKit real-time client that publishes: LiveKit signalling (protobuf over a libsoup
// WebSocket) and media through GStreamer's webrtcbin. Each room connection owns one GLib main
// context and the thread running it; leaving (or destroying the room) stops and joins that thread
// and frees every GStreamer, GLib and socket resource of the connection.
//
//   auto room = rtc::Room::Join(scope, "ws://127.0.0.1:7880", token);
//   auto track = rtc::LocalSampleTrack::Create({"audio/opus", 48000, 2});
//   room->PublishTrack(scope, *track, {.name = "Pulpit", .source = rtc::TrackSource::Microphone});
//   track->WriteSample({bytes, 20ms});   // fails once the session has ended
//   room->Leave(rtc::DisconnectReason::ClientInitiated);
//
// The access token is a secret: it travels only in the Authorization header and never appears in
// an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scope.h"

namespace belvane::rtc {

enum class TrackSource {
  Unknown = 0,
  Camera = 1,
  Microphone = 2,
  ScreenShare = 3,
  ScreenShareAudio = 4
};

enum class DisconnectReason {
  Unknown = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};

// "client initiated", "join failure", ... ; "reason <n>" for a value this client doesn't know.
std::string describe(DisconnectReason reason);

struct CodecCapability {
  std::string mimeType;  // only "audio/opus" (any letter case) is supported
  int clockRate = 0;     // 48000
  int channels = 0;      // 2: what the SDP advertises (opus/48000/2)
  std::string sdpFmtpLine;
  std::vector<std::string> rtcpFeedback;
};

struct Sample {
  std::span<const std::uint8_t> data;  // one whole encoded frame
  std::chrono::nanoseconds duration{};
};

struct JoinOptions {
  bool autoSubscribe = false;
  // Bound of the handshake and the server's join answer.
  Clock::duration timeout = std::chrono::seconds(15);
};

struct PublishOptions {
  std::string name;
  TrackSource source = TrackSource::Unknown;
  // Bound of the server's acceptance of the track and of the media transport coming up.
  Clock::duration timeout = std::chrono::seconds(20);
};

struct TrackBinding;
class Room;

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

class Session;

class Room {
 public:
  // Joins the room named in the token. Fails with the server's refusal (the token cut out of it),
  // an unreachable server, a timeout, or the scope's cancellation.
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
  explicit Room(std::shared_ptr<Session> s);
  std::shared_ptr<Session> s_;
};

// The token's text replaced wherever it appears in `text` (with its signature on its own, too).
std::string redactToken(std::string text, const std::string& token);

}  // namespace belvane::rtc
