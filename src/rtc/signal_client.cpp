/*
 * Builds the join addresses from a media server URL, opens a WebSocket there through libsoup and
 * exchanges protobuf messages over it. A handshake that succeeds puts the socket under onMessage,
 * onClosed and onWsError; a refused one leads to a second HTTP request whose body supplies the
 * reason. Failures meet in end(), which passes them to the owner until close() has set closed_.
 * Asynchronous libsoup calls carry a raw pointer to the client and are counted in pendingAsync_,
 * so the owner calls close(), then finish(), and keeps the client alive until the drain has ended.
 */
#include "rtc/signal_client.h"

#include <algorithm>

#include "core/build_config.h"
#include "core/text.h"

namespace belvane::rtc {

namespace {

using namespace std::chrono_literals;

// The protocol version the server's behaviour is tuned to (its own current one).
constexpr int kProtocol = 17;
// Outstanding asynchronous calls get this long to call back once the connection is torn down.
constexpr auto kAsyncDrain = 3s;

// Wall-clock milliseconds since the Unix epoch. A ping carries this value out, and the round trip
// is the clock at the pong's arrival minus the timestamp the server echoes.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Base64 with the URL-safe alphabet and its padding, as the server decodes it.
std::string base64Url(const std::string& bytes) {
  // GLib allocates the text, so the owner pointer frees it. The bytes FB FF encode to "+/8=" and
  // leave here as "-_8=", which can stand in a query without further escaping.
  GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  std::string out = text.get();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

const char* const kServerTooOld =
    "The media server is too old for Belvane: it needs livekit-server 1.9 or later.";

Result<Endpoints> endpointsFor(const std::string& url, bool autoSubscribe) {
  std::string base = url;
  std::string scheme;
  if (auto pos = base.find("://"); pos != std::string::npos) {
    scheme = lowerAscii(base.substr(0, pos));
    base = base.substr(pos + 3);
  }
  std::string ws;
  std::string http;
  // An address without "://" leaves the scheme empty and so ends in the error below; no default
  // scheme is assumed.
  if (scheme == "ws" || scheme == "http") {
    ws = "ws://";
    http = "http://";
  } else if (scheme == "wss" || scheme == "https") {
    ws = "wss://";
    http = "https://";
  } else {
    return Error("the media server address " + url + " is not a ws:// or wss:// address");
  }
  // The query goes before the trailing slashes, so that "host/?x=1" becomes "host/" and then
  // "host". In the other order the slash would survive and double up with the path added below.
  if (auto q = base.find_first_of("?#"); q != std::string::npos) base.resize(q);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error("the media server address " + url + " has no host");
  // The single-connection path takes the join's settings as one protobuf message in the address.
  lk::JoinRequest join;
  join.mutable_client_info()->set_sdk(lk::ClientInfo::CPP);
  join.mutable_client_info()->set_version(BELVANE_VERSION);
  join.mutable_client_info()->set_protocol(kProtocol);
  join.mutable_connection_settings()->set_auto_subscribe(autoSubscribe);
  lk::WrappedJoinRequest wrapped;
  wrapped.set_compression(lk::WrappedJoinRequest::NONE);
  // The join is serialized on its own and carried as bytes inside the wrapper, whose compression
  // field tells the server how to read those bytes.
  wrapped.set_join_request(join.SerializeAsString());
  const std::string v1 = "?join_request=" + base64Url(wrapped.SerializeAsString());
  return Endpoints{ws + base + "/rtc/v1" + v1, http + base + "/rtc/v1/validate" + v1};
}

std::string redactToken(std::string text, const std::string& token) {
  auto cut = [&text](const std::string& what) {
    // An empty search string matches at every position, so without this return the loop would
    // insert markers forever.
    if (what.empty()) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
      text.replace(pos, what.size(), "[token]");
      // Steps over the 7 characters of "[token]", so the search never looks inside a marker it has
      // just written.
      pos += 7;
    }
  };
  // The whole token goes first: once a part had been replaced, the whole would no longer match,
  // and its dots and short parts would stay behind.
  cut(token);
  // A part of the token is as good as the whole to whoever can read it.
  std::size_t start = 0;
  // A token that ends in a dot makes start equal to its size. substr still accepts that and gives
  // an empty part, and the loop then ends.
  while (start <= token.size()) {
    auto dot = token.find('.', start);
    auto part = token.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Shorter parts are left alone, since they could match ordinary words of the message.
    if (part.size() >= 16) cut(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return text;
}

SignalClient::SignalClient(std::shared_ptr<Loop> loop, std::string token, Handlers handlers)
    : loop_(std::move(loop)), token_(std::move(token)), handlers_(std::move(handlers)) {}

SignalClient::~SignalClient() {
  // The socket's signals hold this client as a raw pointer, and others may still hold a reference
  // to the socket after ours is gone.
  if (ws_) g_signal_handlers_disconnect_by_data(ws_.get(), this);
}

void SignalClient::connect(const Endpoints& ep) {
  endpoints_ = ep;
  if (!soup_) soup_.reset(soup_session_new());
  if (!cancel_) cancel_.reset(g_cancellable_new());
  msg_.reset(soup_message_new("GET", ep.signal.c_str()));
  // libsoup returns null for an address it can't parse. No call has been started by then, so
  // pendingAsync_ stays as it was.
  if (!msg_) {
    end(Error("the media server address is not valid"));
    return;
  }
  soup_message_headers_append(soup_message_get_request_headers(msg_.get()), "Authorization",
                              ("Bearer " + token_).c_str());
  ++pendingAsync_;
  soup_session_websocket_connect_async(soup_.get(), msg_.get(), nullptr, nullptr,
                                       G_PRIORITY_DEFAULT, cancel_.get(),
                                       &SignalClient::onConnected, this);
}

void SignalClient::onConnected(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  // The count drops before any return, even after close(), because drain() waits for it. The
  // finish call below must also run in every case: it takes the new socket or the error, and the
  // owner pointers release whichever isn't used.
  --c->pendingAsync_;
  GError* raw = nullptr;
  GPtr<SoupWebsocketConnection> ws(
      soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &raw));
  GErrorPtr err(raw);
  if (c->closed_) return;
  if (!ws) {
    guint status = c->msg_ ? soup_message_get_status(c->msg_.get()) : 0;
    // A status of 300 or more means that an HTTP server answered and refused. Without an answer
    // the status is 0, and libsoup's own error text is the only explanation.
    if (status >= 300) {
      c->explainRefusal(status);
      return;
    }
    c->end(Error(std::string("couldn't reach the media server: ") +
                 c->redact(err ? err->message : "unknown error")));
    return;
  }
  c->ws_ = std::move(ws);
  // Raises the limit from libsoup's default of 128 KiB to 8 MiB (8388608 bytes). A larger message
  // makes libsoup fail the connection.
  soup_websocket_connection_set_max_incoming_payload_size(c->ws_.get(), 8 << 20);
  g_signal_connect(c->ws_.get(), "message", G_CALLBACK(&SignalClient::onMessage), c);
  g_signal_connect(c->ws_.get(), "closed", G_CALLBACK(&SignalClient::onClosed), c);
  g_signal_connect(c->ws_.get(), "error", G_CALLBACK(&SignalClient::onWsError), c);
}

// The handshake was refused: the body of the same request on /rtc/validate says why.
void SignalClient::explainRefusal(unsigned status) {
  std::string head = std::to_string(status);
  if (const char* phrase = soup_message_get_reason_phrase(msg_.get()); phrase && *phrase) {
    head += std::string(" ") + phrase;
  }
  GPtr<SoupMessage> check(soup_message_new("GET", endpoints_.validate.c_str()));
  if (!check) {
    end(Error("the media server refused to let us join (" + head + ")"));
    return;
  }
  soup_message_headers_append(soup_message_get_request_headers(check.get()), "Authorization",
                              ("Bearer " + token_).c_str());
  // The callback receives only the client pointer, so the first refusal's text and status wait
  // here until the second answer arrives.
  refusalHead_ = head;
  refusalStatus_ = status;
  ++pendingAsync_;
  soup_session_send_and_read_async(soup_.get(), check.get(), G_PRIORITY_DEFAULT, cancel_.get(),
                                   &SignalClient::onRefusalRead, this);
}

void SignalClient::onRefusalRead(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  --c->pendingAsync_;
  GError* raw = nullptr;
  BytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(source), res, &raw));
  GErrorPtr err(raw);
  if (c->closed_) return;
  std::string text;
  if (body) {
    gsize n = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(body.get(), &n));
    // When the request fails, text stays empty and the error below carries just the first status,
    // such as "(401 Unauthorized)".
    text = std::string(trimAsciiSpace(std::string_view(p != nullptr ? p : "", n)));
  }
  // A 404 is also a current server's answer for a room it won't create; only a server that
  // doesn't know the check's address either, and gives no reason of its own (an empty body or
  // Go's own "404 page not found"), is one from before the single-connection join. The
  // two-connection join it would need carries a receiving connection this client doesn't have.
  SoupMessage* check = soup_session_get_async_result_message(SOUP_SESSION(source), res);
  if (c->refusalStatus_ == SOUP_STATUS_NOT_FOUND && check != nullptr &&
      soup_message_get_status(check) == SOUP_STATUS_NOT_FOUND &&
      (text.empty() || text == "404 page not found")) {
    c->end(Error(kServerTooOld));
    return;
  }
  std::string msg = "the media server refused to let us join (" + c->refusalHead_ + ")";
  // "success" means the token is fine and the join itself failed on the server.
  if (!text.empty() && text != "success") msg += ": " + c->redact(text);
  c->end(Error(msg));
}

void SignalClient::onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  if (type != SOUP_WEBSOCKET_DATA_BINARY) return;  // we never ask for JSON
  gsize n = 0;
  const void* p = g_bytes_get_data(message, &n);
  lk::SignalResponse r;
  if (!r.ParseFromArray(p, static_cast<int>(n))) {
    c->end(Error("the media server sent a message this client can't read"));
    return;
  }
  switch (r.message_case()) {
    case lk::SignalResponse::kJoin:
      // The join starts the pings and is then also handed to the owner, unlike the two pong cases,
      // which return here.
      c->startPings(r.join().ping_interval(), r.join().ping_timeout());
      break;
    case lk::SignalResponse::kPong:
      c->lastPongMs_ = nowMs();
      return;
    case lk::SignalResponse::kPongResp:
      c->lastPongMs_ = nowMs();
      // A ping stamped 1000 and answered at 1045 gives 45. If the system clock was set back in
      // between, the difference is negative and counts as 0.
      c->rttMs_ = std::max<std::int64_t>(0, c->lastPongMs_ - r.pong_resp().last_ping_timestamp());
      return;
    default:
      break;
  }
  c->handlers_.message(r);
}

void SignalClient::onClosed(SoupWebsocketConnection* ws, gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  std::string why = "the signalling connection to the media server closed";
  gushort code = soup_websocket_connection_get_close_code(ws);
  if (code != 0) why += " (" + std::to_string(code) + ")";
  if (!c->wsError_.empty()) why += ": " + c->wsError_;
  // The closed handler runs before the reason is reported. If it calls close(), end() then reports
  // nothing.
  c->handlers_.closed();
  c->end(Error(why));
}

void SignalClient::onWsError(SoupWebsocketConnection*, GError* error, gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  // Only keeps the text for onClosed to add to its reason; a later error replaces an earlier one.
  if (error != nullptr) c->wsError_ = c->redact(error->message);
}

void SignalClient::send(const lk::SignalRequest& req) {
  if (!ws_ || soup_websocket_connection_get_state(ws_.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
  std::string bytes;
  if (!req.SerializeToString(&bytes)) return;
  soup_websocket_connection_send_binary(ws_.get(), bytes.data(), bytes.size());
}

void SignalClient::startPings(std::int64_t intervalS, std::int64_t timeoutS) {
  // The server gives seconds. Zero or a negative value falls back to 5 s between pings and 15 s of
  // patience.
  pingIntervalMs_ = (intervalS > 0 ? intervalS : 5) * 1000;
  pingTimeoutMs_ = (timeoutS > 0 ? timeoutS : 15) * 1000;
  // Counts the join as a first pong; with 0 here, the first tick would take the server for silent.
  lastPongMs_ = nowMs();
  ping_.reset(g_timeout_source_new(static_cast<guint>(pingIntervalMs_)));
  g_source_set_callback(ping_.get(), &SignalClient::onPingTick, this, nullptr);
  g_source_attach(ping_.get(), loop_->context());
}

gboolean SignalClient::onPingTick(gpointer data) {
  auto* c = static_cast<SignalClient*>(data);
  // With the fallback values the limit is 15000 + 5000 = 20000 ms since the last pong. The timer
  // keeps running after the limit is passed, so end() is called again at each tick until close().
  if (nowMs() - c->lastPongMs_ > c->pingTimeoutMs_ + c->pingIntervalMs_) {
    c->end(Error("the media server stopped answering"));
    return G_SOURCE_CONTINUE;
  }
  lk::SignalRequest req;
  req.mutable_ping_req()->set_timestamp(nowMs());
  req.mutable_ping_req()->set_rtt(c->rttMs_);
  c->send(req);
  return G_SOURCE_CONTINUE;
}

void SignalClient::leave(DisconnectReason reason) {
  if (!ws_ || soup_websocket_connection_get_state(ws_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
    // With no open socket no close event will follow, so the handler is called directly and the
    // owner's wait still ends.
    handlers_.closed();
    return;
  }
  lk::SignalRequest req;
  // The reason is cast by number, so DisconnectReason must keep the same values as the protobuf
  // enum.
  req.mutable_leave()->set_reason(static_cast<lk::DisconnectReason>(reason));
  req.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
  // The message must go before the close: send() drops whatever comes once the socket is no longer
  // open.
  send(req);
  soup_websocket_connection_close(ws_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

void SignalClient::close() {
  // Set first, so that a callback arriving later returns early. Cancelling makes outstanding calls
  // come back soon, and the signals are disconnected before the socket is closed so that onClosed
  // can't run. A second call finds nothing left to close.
  closed_ = true;
  ping_.reset();
  if (cancel_) g_cancellable_cancel(cancel_.get());
  if (ws_) {
    g_signal_handlers_disconnect_by_data(ws_.get(), this);
    if (soup_websocket_connection_get_state(ws_.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(ws_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    ws_.reset();
  }
}

void SignalClient::finish(std::function<void()> done) {
  if (soup_) soup_session_abort(soup_.get());
  drainDeadline_ = Clock::now() + kAsyncDrain;
  drain(std::move(done));
}

// Checks every 10 ms through the loop instead of blocking, because the awaited callbacks are
// delivered on this same thread. The handles are freed before done runs, and no member is touched
// after it, so done may let go of the client.
void SignalClient::drain(std::function<void()> done) {
  if (pendingAsync_ == 0 || Clock::now() >= drainDeadline_) {
    msg_.reset();
    soup_.reset();
    cancel_.reset();
    done();
    return;
  }
  loop_->after(10ms, [this, done = std::move(done)] { drain(done); });
}

void SignalClient::end(const Error& why) {
  if (closed_) return;
  handlers_.ended(why);
}

}  // namespace belvane::rtc
