/*
 * Turns joining, publishing and leaving a room into calls on a Session that runs on a leased loop,
 * and feeds a track's samples to whatever sink its binding holds. Join takes the lease, starts the
 * session and blocks until it has joined or failed. PublishTrack hands the track's binding to the
 * session, and WriteSample reads the sink and the ended state from that same binding under its
 * mutex. Leaving ends the session first and gives the loop back second.
 */
#include "rtc/room.h"

#include <algorithm>

#include "core/text.h"
#include "rtc/loop.h"
#include "rtc/session.h"
#include "rtc/signal_client.h"
#include "rtc/track_binding.h"

namespace belvane::rtc {

std::string describe(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::Unknown:
      return "unknown reason";
    case DisconnectReason::ClientInitiated:
      return "client initiated";
    case DisconnectReason::DuplicateIdentity:
      return "another participant joined with the same identity";
    case DisconnectReason::ServerShutdown:
      return "server shutdown";
    case DisconnectReason::ParticipantRemoved:
      return "participant removed";
    case DisconnectReason::RoomDeleted:
      return "room deleted";
    case DisconnectReason::StateMismatch:
      return "state mismatch";
    case DisconnectReason::JoinFailure:
      return "join failure";
    case DisconnectReason::Migration:
      return "migration";
    case DisconnectReason::SignalClose:
      return "signal close";
    case DisconnectReason::RoomClosed:
      return "room closed";
    case DisconnectReason::UserUnavailable:
      return "user unavailable";
    case DisconnectReason::UserRejected:
      return "user rejected";
    case DisconnectReason::SipTrunkFailure:
      return "SIP trunk failure";
    case DisconnectReason::ConnectionTimeout:
      return "connection timeout";
    case DisconnectReason::MediaFailure:
      return "media failure";
    case DisconnectReason::AgentError:
      return "agent error";
  }
  // Reached by a value that matches no enumerator, so an unlisted 99 gives "reason 99".
  return "reason " + std::to_string(static_cast<int>(reason));
}

// --- LocalSampleTrack ---

LocalSampleTrack::LocalSampleTrack(CodecCapability codec)
    : codec_(std::move(codec)), binding_(std::make_shared<TrackBinding>()) {}

LocalSampleTrack::~LocalSampleTrack() = default;

Result<std::shared_ptr<LocalSampleTrack>> LocalSampleTrack::Create(const CodecCapability& codec) {
  // The type is compared in lower case, so "Audio/OPUS" passes too.
  if (lowerAscii(codec.mimeType) != "audio/opus") {
    return Error("the codec " + codec.mimeType + " is not supported: only audio/opus is");
  }
  if (codec.clockRate != 48000) return Error("Opus tracks run at 48000 Hz");
  if (codec.channels != 1 && codec.channels != 2) return Error("Opus tracks have 1 or 2 channels");
  return std::shared_ptr<LocalSampleTrack>(new LocalSampleTrack(codec));
}

// The binding's lock is held across send(), so concurrent writers go out one at a time and each
// takes its own nextPts.
Result<void> LocalSampleTrack::WriteSample(const Sample& sample) {
  auto& b = *binding_;
  std::lock_guard lock(b.mu);
  if (b.ended) return *b.ended;
  // A negative duration counts as 0; cast straight to unsigned it would become a huge step in
  // nextPts.
  auto duration = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sample.duration.count()));
  // With a sink, nextPts at 100 and an empty sample of 20, nothing is sent and the next sample
  // goes out at 120. Without a sink nextPts stays at 100.
  if (b.sink == nullptr || sample.data.empty()) {
    // Not published yet (dropped), or nothing to send: time still moves on.
    if (b.sink != nullptr) b.nextPts += duration;
    return {};
  }
  auto sent = b.sink->send(sample.data, b.nextPts, duration);
  // Advances even when send() failed, so a lost frame leaves a gap and later ones keep their time.
  b.nextPts += duration;
  return sent;
}

// --- Room ---

Room::Room(std::unique_ptr<LoopLease> lease, std::shared_ptr<Session> s)
    : lease_(std::move(lease)), s_(std::move(s)) {}

Room::~Room() { Leave(DisconnectReason::ClientInitiated); }

Result<std::unique_ptr<Room>> Room::Join(const Scope& scope, const std::string& url,
                                         const std::string& token, const JoinOptions& options) {
  if (auto err = scope.err()) return *err;
  auto ep = endpointsFor(url, options.autoSubscribe);
  if (!ep.ok()) return ep.error();
  auto lease = std::make_unique<LoopLease>();
  auto s = Session::Make(lease->loop(), token);
  s->connect(*ep);
  if (auto err = s->waitJoined(scope, options.timeout)) {
    // Close comes before release: releasing the last lease stops the loop and joins its thread.
    s->close();
    lease->release();
    return *err;
  }
  return std::unique_ptr<Room>(new Room(std::move(lease), std::move(s)));
}

Result<void> Room::PublishTrack(const Scope& scope, LocalSampleTrack& track,
                                const PublishOptions& options) {
  if (auto err = scope.err()) return *err;
  return s_->publish(scope, track.binding_, track.codec(), options);
}

// Must not run on the loop's own thread, which the release may join. The destructor calls this
// again after an explicit Leave; the second release does nothing.
void Room::Leave(DisconnectReason reason) {
  s_->leave(reason);
  // The session's work on the loop is over once leave() returns.
  lease_->release();
}

std::string Room::name() const { return s_->roomName(); }
std::string Room::identity() const { return s_->identity(); }
bool Room::subscriberPrimary() const { return s_->subscriberPrimary(); }
std::optional<Error> Room::ended() const { return s_->ended(); }

}  // namespace belvane::rtc
