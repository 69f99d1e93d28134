// The plain values of the real-time client's public API (room.h), shared with its parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// The token's text replaced wherever it appears in `text` (with its signature on its own, too).
std::string redactToken(std::string text, const std::string& token);

}  // namespace belvane::rtc
