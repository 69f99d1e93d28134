// The signalling half of a room connection: LiveKit's protobuf messages over a libsoup WebSocket.
// It opens the socket with the token in the Authorization header, explains a refused handshake
// with the server's own reason (the token cut out of it), carries one protobuf message per binary
// frame, pings at the rhythm the server's join answer asks for and notices when the pongs stop,
// and leaves. It knows nothing of media: every message but the pongs goes to its owner.
//
// Threads: construct it on any thread, and destroy it on any once finish() has called back (or
// before connect()); call every other method but redact() on the loop's thread only. libsoup and
// the ping timer call back on that thread too (the socket is opened there, with the loop's context
// as the thread default), and so do the handlers.
// Locks: none. Only the loop's thread touches its state.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "rtc/livekit_signal.pb.h"
#include "rtc/loop.h"
#include "rtc/owners.h"
#include "rtc/types.h"

namespace belvane::rtc {

struct Endpoints {
  std::string signal;    // ws(s)://host[:port][/path]/rtc/v1?join_request=...
  std::string validate;  // http(s)://host[:port][/path]/rtc/v1/validate?join_request=...
};

// The error of a media server that doesn't know the single-connection join (livekit-server
// before 1.9): the only join this client speaks.
extern const char* const kServerTooOld;

// The signalling address and its validation twin for a media server URL (ws, wss, http, https):
// the single-connection join, on which one connection carries both directions and the server
// never offers a receiving connection.
Result<Endpoints> endpointsFor(const std::string& url, bool autoSubscribe);

class SignalClient {
 public:
  struct Handlers {
    // Every message from the server but the pongs.
    std::function<void(const lk::SignalResponse&)> message;
    // The socket has closed, or was not open when leave() was asked.
    std::function<void()> closed;
    // The signalling is over: refused, unreachable, closed, unreadable, or a silent server. May
    // come more than once; the first reason is the one that counts.
    std::function<void(const Error&)> ended;
  };

  SignalClient(std::shared_ptr<Loop> loop, std::string token, Handlers handlers);
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Opens the socket; the server's first message is its join answer. A refused handshake ends the
  // signalling with the server's reason, or with kServerTooOld when the server doesn't know the
  // single-connection join at all.
  void connect(const Endpoints& ep);
  // Sends one message; dropped unless the socket is open.
  void send(const lk::SignalRequest& req);
  // Tells the server we leave and closes the socket; `closed` follows.
  void leave(DisconnectReason reason);
  // Stops talking: pings end, the socket closes, and no handler runs from now on.
  void close();
  // After close(): aborts what libsoup still has under way, waits (bounded) for its calls to come
  // back, since each names this client, frees every handle and then runs `done`. The client must
  // live until `done` has run.
  void finish(std::function<void()> done);

  std::string redact(const std::string& text) const { return redactToken(text, token_); }

 private:
  static void onConnected(GObject* source, GAsyncResult* res, gpointer data);
  void explainRefusal(unsigned status);
  static void onRefusalRead(GObject* source, GAsyncResult* res, gpointer data);
  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data);
  static void onClosed(SoupWebsocketConnection* ws, gpointer data);
  static void onWsError(SoupWebsocketConnection*, GError* error, gpointer data);
  void startPings(std::int64_t intervalS, std::int64_t timeoutS);
  static gboolean onPingTick(gpointer data);
  void drain(std::function<void()> done);
  void end(const Error& why);

  const std::shared_ptr<Loop> loop_;
  const std::string token_;
  const Handlers handlers_;

  Endpoints endpoints_;
  GPtr<SoupSession> soup_;
  GPtr<GCancellable> cancel_;
  GPtr<SoupMessage> msg_;
  GPtr<SoupWebsocketConnection> ws_;
  std::string wsError_;
  std::string refusalHead_;
  unsigned refusalStatus_ = 0;
  GSourcePtr ping_;
  std::int64_t pingIntervalMs_ = 5000;
  std::int64_t pingTimeoutMs_ = 15000;
  std::int64_t lastPongMs_ = 0;
  std::int64_t rttMs_ = 0;
  int pendingAsync_ = 0;  // libsoup calls not yet come back
  bool closed_ = false;   // close() has run
  Clock::time_point drainDeadline_{};
};

}  // namespace belvane::rtc
