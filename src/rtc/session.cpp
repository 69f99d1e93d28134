/*
 * Runs one room connection from join to teardown: callers post work to the loop's thread and block
 * in waitFor(), while signalling messages and peer events change the state under mu_ and wake
 * them. Publishing goes in a fixed order: startPublisher(), the server's acceptance of the track,
 * createOffer(), then the connected event. end() records why the session is over and fails waiters
 * and track writes alike. close() has the teardown run once on the loop and waits for it to
 * finish.
 */
#include "rtc/session.h"

#include <algorithm>

#include "rtc/lean_peer.h"

namespace belvane::rtc {

namespace {

using namespace std::chrono_literals;

// How long a leave waits for the server to close the signalling before the connection is dropped.
constexpr auto kLeaveGrace = 1s;
// How long a teardown waits for the connection to stop.
constexpr auto kSettle = 2s;

lk::TrackSource toProto(TrackSource s) {
  switch (s) {
    case TrackSource::Camera:
      return lk::CAMERA;
    case TrackSource::Microphone:
      return lk::MICROPHONE;
    case TrackSource::ScreenShare:
      return lk::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio:
      return lk::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown:
      break;
  }
  return lk::UNKNOWN;
}

const char* reasonName(lk::RequestResponse::Reason r) {
  switch (r) {
    case lk::RequestResponse::OK:
      return "ok";
    case lk::RequestResponse::NOT_FOUND:
      return "not found";
    case lk::RequestResponse::NOT_ALLOWED:
      return "not allowed";
    case lk::RequestResponse::LIMIT_EXCEEDED:
      return "limit exceeded";
    case lk::RequestResponse::QUEUED:
      return "queued";
    case lk::RequestResponse::UNSUPPORTED_TYPE:
      return "unsupported type";
    default:
      break;
  }
  return "refused";
}

// Protobuf strings must be UTF-8; the server would refuse the whole message otherwise.
std::string validUtf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return fixed.get();
}

}  // namespace

Session::Session(std::shared_ptr<Loop> loop, std::string token) : loop_(std::move(loop)) {
  // The client is a member and stops calling once closed, so it may name the session plainly.
  signal_ = std::make_unique<SignalClient>(
      loop_, std::move(token),
      SignalClient::Handlers{
          .message = [this](const lk::SignalResponse& r) { onSignal(r); },
          .closed =
              [this] {
                std::lock_guard lock(mu_);
                wsClosed_ = true;
                cv_.notify_all();
              },
          .ended = [this](const Error& why) { end(why); },
      });
}

// The peer is made only once a shared_ptr owns the session: peerEvents() takes weak_from_this(),
// which would be empty in the constructor, and every event would then be dropped.
std::shared_ptr<Session> Session::Make(std::shared_ptr<Loop> loop, std::string token) {
  std::shared_ptr<Session> s(new Session(std::move(loop), std::move(token)));
  s->pub_ = LeanPeer::Make(s->loop_, PeerKind::Publisher, s->peerEvents());
  return s;
}

// A connection's work may still be queued on the loop after the session has gone: its events
// reach the session only while it exists.
Peer::Events Session::peerEvents() {
  std::weak_ptr<Session> weak = weak_from_this();
  Peer::Events e;
  e.candidate = [weak](const std::string& init) {
    auto s = weak.lock();
    if (!s) return;
    lk::SignalRequest req;
    req.mutable_trickle()->set_candidateinit(init);
    req.mutable_trickle()->set_target(lk::PUBLISHER);
    s->signal_->send(req);
  };
  e.description = [weak](const std::string& sdp, std::uint32_t) {
    auto s = weak.lock();
    if (!s) return;
    lk::SignalRequest req;
    req.mutable_offer()->set_type("offer");
    req.mutable_offer()->set_sdp(sdp);
    s->signal_->send(req);
  };
  e.connected = [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu_);
    s->pubConnected_ = true;
    s->cv_.notify_all();
  };
  // A failed negotiation fails only the publish and leaves the session up, whereas the failed
  // event below ends the session.
  e.negotiationFailed = [weak](const Error& why) {
    if (auto s = weak.lock()) s->failPublish(why);
  };
  e.failed = [weak](const Error& why) {
    auto s = weak.lock();
    if (!s) return;
    if (why.is(&kMediaPathLost)) {
      s->end(Error("The media server stopped answering the audio of \"" + s->trackName_ + "\"."));
      return;
    }
    s->end(why);
  };
  return e;
}

void Session::connect(const Endpoints& ep) {
  auto self = shared_from_this();
  loop_->post([self, ep] { self->signal_->connect(ep); });
}

// Returns nothing once `done` holds, otherwise the session's end, the scope's error or `what` at
// the deadline, tested in that order. A result that is already there therefore wins even with no
// time left. `done` runs with mu_ held: it may read the guarded fields but must not lock mu_.
template <typename Pred>
std::optional<Error> Session::waitFor(const Scope& scope, Clock::duration timeout,
                                      const std::string& what, Pred done) {
  std::unique_lock lock(mu_);
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return std::nullopt;
    if (ended_) return *ended_;
    if (auto err = scope.err()) return *err;
    if (Clock::now() >= deadline) return Error(what);
    // Each wait is cut to 1 s at most, so the scope and the deadline are looked at again even if
    // nothing signals: 2.5 s left means waits of 1 s, 1 s and 0.5 s.
    scope.waitFor(cv_, lock, std::min<Clock::duration>(deadline - Clock::now(), 1s),
                  [&] { return done() || ended_.has_value(); });
  }
}

std::optional<Error> Session::waitJoined(const Scope& scope, Clock::duration timeout) {
  return waitFor(scope, timeout, "the media server didn't answer the join in time",
                 [this] { return joined_; });
}

// Ends the session first, so that writes and waits fail at once, then tells the server and drops
// the connection when the signalling closes or the grace runs out. A second call returns only once
// the teardown is done.
void Session::leave(DisconnectReason reason) {
  {
    std::unique_lock lock(mu_);
    if (left_) {
      cv_.wait(lock, [this] { return closed_; });
      return;
    }
    left_ = true;
  }
  end(Error("the room was left"));
  auto self = shared_from_this();
  bool posted = loop_->post([self, reason] { self->signal_->leave(reason); });
  // A stopped loop can neither send the leave nor see the closure, so there is nothing to wait
  // for.
  if (posted) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLeaveGrace, [&] { return wsClosed_; });
  }
  close();
}

void Session::close() {
  end(Error("the room was left"));
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(closing_, true);
  }
  if (first) {
    auto self = shared_from_this();
    if (!loop_->post([self] { self->teardown(); })) {
      // The loop has stopped: nothing of ours can run on it any more.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
  }
  std::unique_lock lock(mu_);
  // Blocks until the loop has run the teardown, so close() and leave() must not be called on the
  // loop's own thread.
  cv_.wait(lock, [this] { return closed_; });
}

void Session::end(const Error& why) {
  std::shared_ptr<TrackBinding> b;
  {
    std::lock_guard lock(mu_);
    // The first reason stays: a leave after the server ended the session doesn't replace what
    // ended() reports.
    if (!ended_) ended_ = why;
    b = binding_;
    cv_.notify_all();
  }
  if (b) b->end(why);
}

std::optional<Error> Session::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string Session::roomName() {
  std::lock_guard lock(mu_);
  return roomName_;
}

std::string Session::identity() {
  std::lock_guard lock(mu_);
  return identity_;
}

bool Session::subscriberPrimary() {
  std::lock_guard lock(mu_);
  return subscriberPrimary_;
}

Result<void> Session::publish(const Scope& scope, const std::shared_ptr<TrackBinding>& binding,
                              const CodecCapability& codec, const PublishOptions& options) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return *ended_;
    if (binding_) return Error("this room already publishes a track");
    // Set before any work is posted, so that an end() from here on reaches the track.
    binding_ = binding;
  }
  {
    std::lock_guard lock(binding->mu);
    if (binding->published) return Error("the track is already published in another room");
  }
  auto self = shared_from_this();
  // One deadline covers both waits: if a 10 s timeout spends 4 s on the track's acceptance, 6 s
  // are left for the connection.
  auto deadline = Clock::now() + options.timeout;
  loop_->post([self, codec, options] { self->startPublisher(codec, options); });
  if (auto err = waitFor(scope, deadline - Clock::now(),
                         "the media server didn't accept the track in time",
                         [&] { return !trackSid_.empty() || publishError_.has_value(); })) {
    return *err;
  }
  {
    std::lock_guard lock(mu_);
    // A publish error satisfies the wait as well, so it has to be told apart from success here.
    if (publishError_) return *publishError_;
  }
  loop_->post([self] { self->pub_->createOffer(); });
  if (auto err = waitFor(scope, deadline - Clock::now(),
                         "the media connection to the server didn't come up in time",
                         [&] { return pubConnected_ || publishError_.has_value(); })) {
    return *err;
  }
  std::lock_guard lock(mu_);
  if (publishError_) return *publishError_;
  // Taken while mu_ is held: code that takes both locks must keep this order, or two threads could
  // deadlock.
  std::lock_guard blk(binding->mu);
  if (binding->ended) return *binding->ended;
  // teardown() clears sink_, so a session closed right after the wait must not hand the track a
  // null sink.
  if (sink_ == nullptr) return ended_.value_or(Error("the room was left"));
  binding->sink = sink_;
  binding->published = true;
  return {};
}

void Session::failPublish(const Error& e) {
  std::lock_guard lock(mu_);
  if (!publishError_) publishError_ = e;
  cv_.notify_all();
}

// --- loop thread only ---

void Session::onSignal(const lk::SignalResponse& r) {
  switch (r.message_case()) {
    case lk::SignalResponse::kJoin:
      onJoin(r.join());
      break;
    case lk::SignalResponse::kAnswer:
      pub_->setRemoteDescription(r.answer().sdp(), r.answer().id());
      break;
    case lk::SignalResponse::kTrickle:
      // Candidates for another target are passed over, since pub_ is the publishing side.
      if (r.trickle().target() == lk::PUBLISHER)
        pub_->addRemoteCandidate(r.trickle().candidateinit());
      break;
    case lk::SignalResponse::kTrackPublished:
      onTrackPublished(r.track_published());
      break;
    case lk::SignalResponse::kLeave:
      end(Error("the media server ended the session (" +
                describe(static_cast<DisconnectReason>(r.leave().reason())) + ")"));
      break;
    case lk::SignalResponse::kTrackUnpublished: {
      bool ours = false;
      {
        std::lock_guard lock(mu_);
        ours = !trackSid_.empty() && r.track_unpublished().track_sid() == trackSid_;
      }
      if (ours) end(Error("the media server unpublished the track"));
      break;
    }
    case lk::SignalResponse::kRequestResponse:
      onRequestResponse(r.request_response());
      break;
    default:
      break;
  }
}

void Session::onJoin(const lk::JoinResponse& j) {
  std::lock_guard lock(mu_);
  roomName_ = j.room().name();
  identity_ = j.participant().identity();
  subscriberPrimary_ = j.subscriber_primary();
  joined_ = true;
  cv_.notify_all();
}

void Session::startPublisher(const CodecCapability& codec, const PublishOptions& options) {
  // This call may still be queued when teardown() runs; starting the peer after its close would
  // set up a connection again.
  if (tornDown_) return;
  if (auto made = pub_->start(); !made.ok()) {
    failPublish(made.error());
    return;
  }
  auto source = pub_->addOpusSource(codec);
  if (!source.ok()) {
    failPublish(source.error());
    return;
  }
  {
    // Only stored here: publish() gives it to the track once the connection is up.
    std::lock_guard lock(mu_);
    sink_ = source->sink;
  }
  if (auto playing = pub_->play(); !playing.ok()) {
    failPublish(playing.error());
    return;
  }
  // This id ties the server's replies to our request, so it must be set before the request is
  // sent: onTrackPublished() and onRequestResponse() pass over replies with another id.
  trackCid_ = source->cid.empty() ? "audio" : source->cid;
  trackName_ = options.name;
  pub_->setLabel(options.name);
  lk::SignalRequest req;
  auto* add = req.mutable_add_track();
  add->set_cid(trackCid_);
  add->set_name(validUtf8(options.name));
  add->set_type(lk::AUDIO);
  add->set_source(toProto(options.source));
  add->set_disable_red(true);
  signal_->send(req);
}

void Session::onTrackPublished(const lk::TrackPublishedResponse& r) {
  if (r.cid() != trackCid_) return;
  std::lock_guard lock(mu_);
  trackSid_ = r.track().sid();
  // publish() takes a non-empty trackSid_ as the acceptance; left empty, it would keep waiting
  // until its timeout.
  if (trackSid_.empty()) trackSid_ = "?";
  cv_.notify_all();
}

void Session::onRequestResponse(const lk::RequestResponse& r) {
  if (r.reason() == lk::RequestResponse::OK) return;
  if (r.request_case() == lk::RequestResponse::kAddTrack && r.add_track().cid() == trackCid_) {
    std::string msg = std::string("the media server refused the track: ") + reasonName(r.reason());
    if (!r.message().empty()) msg += ": " + signal_->redact(r.message());
    failPublish(Error(msg));
  }
}

// The last work of the session on the loop: the signalling goes first, then the connection, then
// what libsoup still has under way (it names the client).
void Session::teardown() {
  tornDown_ = true;
  signal_->close();
  {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }
  // The peer and the client finish through callbacks, which hold the session alive until closed()
  // has run.
  auto self = shared_from_this();
  pub_->close(Clock::now() + kSettle,
              [self] { self->signal_->finish([self] { self->closed(); }); });
}

// The last step of the teardown: it releases close() and a second leave() waiting on closed_.
void Session::closed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace belvane::rtc
