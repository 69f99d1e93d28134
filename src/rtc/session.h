// The session of one room connection: a signalling client and the publisher connection on a loop
// it is given (the single-connection join: the server never offers a receiving connection). It
// routes the server's messages to the connection, publishes one track, and when closed tears
// everything down in order: signalling first, then the connection, then what libsoup still has
// under way.
//
// Threads: the public methods are called from the room's callers, on any thread and several at
// once, but never on the loop's thread: they post work there and wait for its results. The
// methods under "loop thread only" run on the loop, as do the events of the signalling client
// and of the peer connections.
// Locks: mu_ guards the fields under "Under mu_" and cv_ is signalled under it; the waits in the
// public methods release it while they sleep. mu_ may be held while a TrackBinding's lock is
// taken, never the reverse. It is never held while posting to the loop; under it fields change
// and, at most, a reference to the track's sink is taken.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/scope.h"
#include "rtc/loop.h"
#include "rtc/peer.h"
#include "rtc/signal_client.h"
#include "rtc/track_binding.h"
#include "rtc/types.h"

namespace belvane::rtc {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The loop must outlive the session's work on it: stop it only after close() has returned.
  static std::shared_ptr<Session> Make(std::shared_ptr<Loop> loop, std::string token);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the handshake; waitJoined tells how it went.
  void connect(const Endpoints& ep);
  // Waits for the server's join answer. Returns why not: the session's end, the scope's, or the
  // time running out.
  std::optional<Error> waitJoined(const Scope& scope, Clock::duration timeout);

  // Announces the track, negotiates the publisher connection and binds the track to it once
  // media can flow.
  Result<void> publish(const Scope& scope, const std::shared_ptr<TrackBinding>& binding,
                       const CodecCapability& codec, const PublishOptions& options);

  // Tells the server, waits a moment for it to close the signalling, then closes. A second
  // caller waits until the first has closed.
  void leave(DisconnectReason reason);
  // Frees the connection's every resource on the loop and returns once that is done; safe to
  // call more than once and from several threads.
  void close();

  std::optional<Error> ended();
  std::string roomName();
  std::string identity();
  bool subscriberPrimary();

 private:
  Session(std::shared_ptr<Loop> loop, std::string token);

  template <typename Pred>
  std::optional<Error> waitFor(const Scope& scope, Clock::duration timeout, const std::string& what,
                               Pred done);
  // Records why the session ended (the first reason) and ends the track's writes.
  void end(const Error& why);
  void failPublish(const Error& e);
  Peer::Events peerEvents();

  // --- loop thread only ---
  void onSignal(const lk::SignalResponse& r);
  void onJoin(const lk::JoinResponse& j);
  void startPublisher(const CodecCapability& codec, const PublishOptions& options);
  void onTrackPublished(const lk::TrackPublishedResponse& r);
  void onRequestResponse(const lk::RequestResponse& r);
  void teardown();
  void closed();

  const std::shared_ptr<Loop> loop_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Under mu_:
  bool joined_ = false;
  bool left_ = false;
  bool wsClosed_ = false;
  bool pubConnected_ = false;
  bool subscriberPrimary_ = false;
  bool closing_ = false;  // close() has begun
  bool closed_ = false;   // and is done
  std::string roomName_;
  std::string identity_;
  std::string trackSid_;
  std::optional<Error> publishError_;
  std::optional<Error> ended_;
  std::shared_ptr<TrackBinding> binding_;
  // Where the publisher connection takes the track's frames: set once the connection is built,
  // cleared before it goes.
  std::shared_ptr<FrameSink> sink_;

  // Loop thread only (the pointers are set before the session is shared):
  std::unique_ptr<SignalClient> signal_;
  std::shared_ptr<Peer> pub_;
  std::string trackCid_;
  std::string trackName_;
  bool tornDown_ = false;
};

}  // namespace belvane::rtc
