// The signalling client on its own, without media: against a WebSocket server of the test's
// own (libsoup, 127.0.0.1, an ephemeral port) that speaks LiveKit's framing and can refuse, ping
// back late or not at all, and close.
#include "rtc/signal_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/loop.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

const std::string kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJrZXkiLCJzdWIiOiJicmlkZ2UifQ."
    "c2lnbmF0dXJlLW9mLXRoZS10b2tlbi0wMTIzNDU2Nzg5";

// Runs `fn` on the loop and returns once it has run.
template <typename F>
void runOn(rtc::Loop& loop, F fn) {
  std::promise<void> done;
  ASSERT_TRUE(loop.post([&] {
    fn();
    done.set_value();
  }));
  done.get_future().wait();
}

// A lock, a condition and a wait with a bound, for what the loops record. The lock is recursive
// so that a wait's condition can use the same readers as the test.
class Recorded {
 public:
  template <typename F>
  void change(F fn) {
    std::lock_guard lock(mu_);
    fn();
    cv_.notify_all();
  }
  template <typename F>
  auto read(F fn) {
    std::lock_guard lock(mu_);
    return fn();
  }
  template <typename P>
  bool waitFor(Clock::duration within, P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, pred);
  }

 private:
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
};

std::string frameOf(const lk::SignalResponse& r) {
  std::string bytes;
  r.SerializeToString(&bytes);
  return bytes;
}

// The join settings a single-connection request carries in its address.
std::optional<lk::JoinRequest> joinOf(const std::string& query) {
  const std::string key = "join_request=";
  if (query.rfind(key, 0) != 0) return std::nullopt;
  std::string text = query.substr(key.size());
  if (auto amp = text.find('&'); amp != std::string::npos) text.resize(amp);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  gsize n = 0;
  guchar* raw = g_base64_decode(text.c_str(), &n);
  lk::WrappedJoinRequest wrapped;
  bool ok = wrapped.ParseFromArray(raw, static_cast<int>(n));
  g_free(raw);
  lk::JoinRequest join;
  if (!ok || wrapped.compression() != lk::WrappedJoinRequest::NONE ||
      !join.ParseFromString(wrapped.join_request())) {
    return std::nullopt;
  }
  return join;
}

lk::SignalResponse joinAnswer(int pingIntervalS, int pingTimeoutS) {
  lk::SignalResponse r;
  r.mutable_join()->mutable_room()->set_name("Chapel");
  r.mutable_join()->mutable_participant()->set_identity("bridge");
  r.mutable_join()->set_ping_interval(pingIntervalS);
  r.mutable_join()->set_ping_timeout(pingTimeoutS);
  return r;
}

// The media server's signalling side, on a loop of its own.
class SignalServer {
 public:
  struct Frame {
    bool binary = true;
    std::string bytes;
  };
  struct Request {
    std::string path, query, authorization;
  };
  struct Script {
    unsigned refuseStatus = 0;         // when set, /rtc answers this instead of upgrading
    bool singleConnectionPath = true;  // false: /rtc/v1 is unknown (404), as on older servers
    unsigned validateStatus = 401;
    std::string validateBody;
    std::vector<Frame> greeting;  // sent as soon as a socket opens
    bool answerPings = false;
    std::chrono::milliseconds pongDelay{0};
  };

  explicit SignalServer(Script script) : script_(std::move(script)) {
    runOn(loop_, [this] {
      server_ = soup_server_new(nullptr, nullptr);
      // Handlers take their path and every path under it.
      if (script_.refuseStatus != 0) {
        soup_server_add_handler(server_, "/rtc", &SignalServer::onRequest, this, nullptr);
      } else {
        soup_server_add_websocket_handler(server_, "/rtc", nullptr, nullptr,
                                          &SignalServer::onSocket, this, nullptr);
      }
      if (!script_.singleConnectionPath) {
        soup_server_add_handler(server_, "/rtc/v1", &SignalServer::onUnknown, this, nullptr);
      }
      GError* err = nullptr;
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
        g_error_free(err);
        return;
      }
      GSList* uris = soup_server_get_uris(server_);
      if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    });
  }
  ~SignalServer() {
    runOn(loop_, [this] {
      if (conn_ != nullptr) {
        g_signal_handlers_disconnect_by_data(conn_, this);
        g_object_unref(conn_);
        conn_ = nullptr;
      }
      soup_server_disconnect(server_);
      g_object_unref(server_);
    });
    loop_.stop();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void send(const lk::SignalResponse& r) {
    runOn(loop_, [this, bytes = frameOf(r)] { sendNow({true, bytes}); });
  }
  void sendText(const std::string& text) {
    runOn(loop_, [this, text] { sendNow({false, text}); });
  }
  void close(gushort code) {
    runOn(loop_, [this, code] {
      if (conn_ != nullptr) soup_websocket_connection_close(conn_, code, nullptr);
    });
  }

  std::vector<Request> requests() {
    return seen.read([&] { return requests_; });
  }
  std::vector<Frame> frames() {
    return seen.read([&] { return frames_; });
  }
  // The requests among the binary frames, in order; the unreadable ones left out.
  std::vector<lk::SignalRequest> messages() {
    std::vector<lk::SignalRequest> out;
    for (const auto& f : frames()) {
      lk::SignalRequest r;
      if (f.binary && r.ParseFromString(f.bytes)) out.push_back(r);
    }
    return out;
  }
  // The close code the client sent, once the socket has closed.
  std::optional<gushort> closeCode() {
    return seen.read([&] { return closeCode_; });
  }

  Recorded seen;

 private:
  static Request requestOf(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* auth =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    const char* query = g_uri_get_query(uri);
    return {g_uri_get_path(uri), query != nullptr ? query : "", auth != nullptr ? auth : ""};
  }

  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer data) {
    auto* s = static_cast<SignalServer*>(data);
    s->seen.change([&] { s->requests_.push_back(requestOf(msg)); });
    // The upgrade's own refusal carries no reason worth reading; the check beside it does.
    const std::string p = path;
    bool validate = p.size() >= 9 && p.compare(p.size() - 9, 9, "/validate") == 0;
    const std::string& body = validate ? s->script_.validateBody : std::string();
    soup_server_message_set_status(
        msg, validate ? s->script_.validateStatus : s->script_.refuseStatus, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
  }

  static void onUnknown(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                        gpointer data) {
    auto* s = static_cast<SignalServer*>(data);
    s->seen.change([&] { s->requests_.push_back(requestOf(msg)); });
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  }

  static void onSocket(SoupServer*, SoupServerMessage* msg, const char*,
                       SoupWebsocketConnection* conn, gpointer data) {
    auto* s = static_cast<SignalServer*>(data);
    s->seen.change([&] { s->requests_.push_back(requestOf(msg)); });
    s->conn_ = static_cast<SoupWebsocketConnection*>(g_object_ref(conn));
    g_signal_connect(conn, "message", G_CALLBACK(&SignalServer::onMessage), s);
    g_signal_connect(conn, "closed", G_CALLBACK(&SignalServer::onClosed), s);
    for (const auto& f : s->script_.greeting) s->sendNow(f);
  }

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* s = static_cast<SignalServer*>(data);
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(message, &n));
    Frame f{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(p != nullptr ? p : "", n)};
    s->seen.change([&] { s->frames_.push_back(f); });
    lk::SignalRequest r;
    if (!s->script_.answerPings || !f.binary || !r.ParseFromString(f.bytes) || !r.has_ping_req()) {
      return;
    }
    lk::SignalResponse pong;
    pong.mutable_pong_resp()->set_last_ping_timestamp(r.ping_req().timestamp());
    s->loop_.after(s->script_.pongDelay, [s, bytes = frameOf(pong)] { s->sendNow({true, bytes}); });
  }

  static void onClosed(SoupWebsocketConnection* conn, gpointer data) {
    auto* s = static_cast<SignalServer*>(data);
    gushort code = soup_websocket_connection_get_close_code(conn);
    s->seen.change([&] { s->closeCode_ = code; });
  }

  void sendNow(const Frame& f) {
    if (conn_ == nullptr ||
        soup_websocket_connection_get_state(conn_) != SOUP_WEBSOCKET_STATE_OPEN) {
      return;
    }
    if (f.binary) {
      soup_websocket_connection_send_binary(conn_, f.bytes.data(), f.bytes.size());
    } else {
      soup_websocket_connection_send_text(conn_, f.bytes.c_str());
    }
  }

  const Script script_;
  rtc::Loop loop_;
  // Loop thread only.
  SoupServer* server_ = nullptr;
  SoupWebsocketConnection* conn_ = nullptr;
  int port_ = 0;  // written once, before the constructor returns
  // Under `seen`.
  std::vector<Request> requests_;
  std::vector<Frame> frames_;
  std::optional<gushort> closeCode_;
};

using Script = SignalServer::Script;

// A server that upgrades and sends `frames` as soon as the socket opens.
Script greeting(std::vector<SignalServer::Frame> frames) {
  Script s;
  s.greeting = std::move(frames);
  return s;
}

// A server that refuses the upgrade with `status`; the check beside it answers with its own.
Script refusing(unsigned status, unsigned validateStatus = 401, std::string validateBody = "") {
  Script s;
  s.refuseStatus = status;
  s.validateStatus = validateStatus;
  s.validateBody = std::move(validateBody);
  return s;
}

// The client under test on a loop of its own, with what its handlers were told.
class Client {
 public:
  explicit Client(const std::string& url) : loop_(std::make_shared<rtc::Loop>()) {
    client_ = std::make_unique<rtc::SignalClient>(
        loop_, kToken,
        rtc::SignalClient::Handlers{
            .message =
                [this](const lk::SignalResponse& r) {
                  told.change([&] { messages_.push_back(r); });
                },
            .closed = [this] { told.change([&] { ++closed_; }); },
            .ended =
                [this](const Error& e) { told.change([&] { ended_.push_back(e.message()); }); },
        });
    auto ep = rtc::endpointsFor(url, false);
    EXPECT_TRUE(ep.ok());
    if (ep.ok()) runOn(*loop_, [&] { client_->connect(*ep); });
  }
  ~Client() {
    std::promise<void> done;
    loop_->post([&] {
      client_->close();
      client_->finish([&] { done.set_value(); });
    });
    done.get_future().wait();
    loop_->stop();
  }

  void send(const lk::SignalRequest& r) {
    runOn(*loop_, [&] { client_->send(r); });
  }
  void leave(rtc::DisconnectReason reason) {
    runOn(*loop_, [&] { client_->leave(reason); });
  }

  std::vector<lk::SignalResponse> messages() {
    return told.read([&] { return messages_; });
  }
  int closed() {
    return told.read([&] { return closed_; });
  }
  std::vector<std::string> ended() {
    return told.read([&] { return ended_; });
  }
  bool waitEnded(Clock::duration within) {
    return told.waitFor(within, [&] { return !ended_.empty(); });
  }

  Recorded told;

 private:
  std::shared_ptr<rtc::Loop> loop_;
  std::unique_ptr<rtc::SignalClient> client_;
  // Under `told`.
  std::vector<lk::SignalResponse> messages_;
  int closed_ = 0;
  std::vector<std::string> ended_;
};

TEST(RtcSignal, OneProtobufMessagePerBinaryFrameBothWaysWithTheTokenOnlyInTheHeader) {
  lk::SignalResponse published;
  published.mutable_track_published()->set_cid("webrtctransceiver0");
  published.mutable_track_published()->mutable_track()->set_sid("TR_AMx");
  SignalServer server(greeting({{true, frameOf(joinAnswer(60, 60))},
                                {false, R"({"join":{}})"},
                                {true, frameOf(published)}}));
  Client client(server.url());
  ASSERT_TRUE(client.told.waitFor(5s, [&] { return client.messages().size() >= 2; }));

  // The text frame (JSON, which we never ask for) is skipped; the binary ones arrive in order.
  auto got = client.messages();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].has_join());
  EXPECT_EQ(got[0].join().room().name(), "Chapel");
  EXPECT_EQ(got[0].join().participant().identity(), "bridge");
  ASSERT_TRUE(got[1].has_track_published());
  EXPECT_EQ(got[1].track_published().track().sid(), "TR_AMx");

  lk::SignalRequest add;
  add.mutable_add_track()->set_cid("webrtctransceiver0");
  add.mutable_add_track()->set_name("Pulpit");
  add.mutable_add_track()->set_source(lk::MICROPHONE);
  client.send(add);
  ASSERT_TRUE(server.seen.waitFor(5s, [&] { return !server.frames().empty(); }));
  auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].binary);
  lk::SignalRequest sent;
  ASSERT_TRUE(sent.ParseFromString(frames[0].bytes));
  ASSERT_TRUE(sent.has_add_track());
  EXPECT_EQ(sent.add_track().name(), "Pulpit");
  EXPECT_EQ(sent.add_track().source(), lk::MICROPHONE);

  // The single-connection path, its settings in one message in the address.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/rtc/v1");
  EXPECT_EQ(reqs[0].authorization, "Bearer " + kToken);
  EXPECT_EQ(reqs[0].query.find(kToken.substr(0, 20)), std::string::npos) << reqs[0].query;
  auto join = joinOf(reqs[0].query);
  ASSERT_TRUE(join.has_value()) << reqs[0].query;
  EXPECT_FALSE(join->connection_settings().auto_subscribe());
  EXPECT_EQ(join->client_info().sdk(), lk::ClientInfo::CPP);
  EXPECT_EQ(join->client_info().protocol(), 17);
  EXPECT_FALSE(join->client_info().version().empty());
  EXPECT_TRUE(client.ended().empty());
}

// A server from before the single-connection join knows neither its address nor the check's
// (404 without a reason). The client says so in the words a volunteer sees, and never joins the
// older two-connection path.
TEST(RtcSignal, AServerWithoutTheSingleConnectionJoinIsTooOld) {
  auto script = greeting({{true, frameOf(joinAnswer(60, 60))}});
  script.singleConnectionPath = false;
  SignalServer server(script);
  Client client(server.url());
  ASSERT_TRUE(client.waitEnded(5s));
  EXPECT_EQ(client.ended()[0],
            "The media server is too old for Belvane: it needs livekit-server 1.9 or later.");
  EXPECT_EQ(client.ended()[0], rtc::kServerTooOld);
  EXPECT_TRUE(client.messages().empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/rtc/v1");
  EXPECT_EQ(reqs[1].path, "/rtc/v1/validate");
}

TEST(RtcSignal, AnUnreadableMessageEndsTheSignalling) {
  SignalServer server(greeting({{true, frameOf(joinAnswer(60, 60))}, {true, "\xff\xff\xff"}}));
  Client client(server.url());
  ASSERT_TRUE(client.waitEnded(5s));
  EXPECT_EQ(client.ended()[0], "the media server sent a message this client can't read");
  EXPECT_EQ(client.messages().size(), 1u);
}

TEST(RtcSignal, PingsKeepTheJoinsRhythmAndCarryTheMeasuredRoundTrip) {
  // Every pong comes 300 ms late: the round trip the next ping reports is at least that.
  auto script = greeting({{true, frameOf(joinAnswer(1, 1))}});
  script.answerPings = true;
  script.pongDelay = 300ms;
  SignalServer server(script);
  Client client(server.url());
  ASSERT_TRUE(server.seen.waitFor(10s, [&] { return server.frames().size() >= 3; }));
  auto pings = server.messages();
  ASSERT_GE(pings.size(), 3u);
  for (const auto& p : pings) ASSERT_TRUE(p.has_ping_req());
  EXPECT_EQ(pings[0].ping_req().rtt(), 0);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(pings[i].ping_req().timestamp(), pings[i - 1].ping_req().timestamp());
    EXPECT_GE(pings[i].ping_req().rtt(), 300) << "ping " << i;
  }
  // Three pings in, the answered client is past the point where a silent server ends it.
  EXPECT_TRUE(client.ended().empty()) << client.ended()[0];
  // Pongs are the client's own business.
  EXPECT_EQ(client.messages().size(), 1u);
}

TEST(RtcSignal, AServerThatStopsAnsweringEndsTheSignallingAfterItsTimeout) {
  // Pings every second; silent for longer than two seconds past the last sign of life is too long.
  SignalServer server(greeting({{true, frameOf(joinAnswer(1, 2))}}));
  Client client(server.url());
  ASSERT_TRUE(client.waitEnded(10s));
  EXPECT_EQ(client.ended()[0], "the media server stopped answering");
  // It kept pinging until then.
  EXPECT_GE(server.messages().size(), 2u);
  for (const auto& m : server.messages()) EXPECT_TRUE(m.has_ping_req());
}

TEST(RtcSignal, LeaveSendsTheReasonThenClosesNormally) {
  SignalServer server(greeting({{true, frameOf(joinAnswer(60, 60))}}));
  Client client(server.url());
  ASSERT_TRUE(client.told.waitFor(5s, [&] { return !client.messages().empty(); }));
  client.leave(rtc::DisconnectReason::ClientInitiated);
  ASSERT_TRUE(client.told.waitFor(5s, [&] { return client.closed() > 0; }));
  ASSERT_TRUE(server.seen.waitFor(5s, [&] { return server.closeCode().has_value(); }));

  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_leave());
  EXPECT_EQ(got[0].leave().reason(), lk::CLIENT_INITIATED);
  EXPECT_EQ(got[0].leave().action(), lk::LeaveRequest::DISCONNECT);
  EXPECT_EQ(*server.closeCode(), SOUP_WEBSOCKET_CLOSE_NORMAL);
  EXPECT_EQ(client.closed(), 1);
  ASSERT_TRUE(client.waitEnded(5s));
  EXPECT_EQ(client.ended()[0], "the signalling connection to the media server closed (1000)");
}

TEST(RtcSignal, LeaveWithoutAnOpenSocketReportsItClosedAtOnce) {
  SignalServer server(refusing(503));
  Client client(server.url());
  ASSERT_TRUE(client.waitEnded(5s));
  client.leave(rtc::DisconnectReason::ClientInitiated);
  EXPECT_EQ(client.closed(), 1);
}

TEST(RtcSignal, TheServerClosingEndsTheSignallingWithItsCode) {
  SignalServer server(greeting({{true, frameOf(joinAnswer(60, 60))}}));
  Client client(server.url());
  ASSERT_TRUE(client.told.waitFor(5s, [&] { return !client.messages().empty(); }));
  server.close(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
  ASSERT_TRUE(client.waitEnded(5s));
  EXPECT_EQ(client.ended()[0], "the signalling connection to the media server closed (1001)");
  EXPECT_EQ(client.closed(), 1);
}

TEST(RtcSignal, ARefusalIsExplainedByTheValidationCheckWithTheTokenCutOut) {
  const std::string signature = kToken.substr(kToken.rfind('.') + 1);
  struct Case {
    unsigned status;
    unsigned validateStatus;
    std::string body, want;
  } cases[] = {
      {401, 401, "invalid token: " + kToken + ", error: signature is invalid\n",
       "the media server refused to let us join (401 Unauthorized): invalid token: [token], "
       "error: signature is invalid"},
      {401, 401, "bad signature " + signature,
       "the media server refused to let us join (401 Unauthorized): bad signature [token]"},
      {404, 404, "requested room does not exist",
       "the media server refused to let us join (404 Not Found): requested room does not exist"},
      // The token is fine and the join failed on the server: the check only says so.
      {500, 200, "success", "the media server refused to let us join (500 Internal Server Error)"},
      {503, 503, "", "the media server refused to let us join (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SignalServer server(refusing(c.status, c.validateStatus, c.body));
    Client client(server.url());
    ASSERT_TRUE(client.waitEnded(5s));
    EXPECT_EQ(client.ended()[0], c.want);
    EXPECT_EQ(client.ended()[0].find(signature), std::string::npos);

    // The upgrade, then the same request on the check, both with the token in the header only.
    // A 404 with the server's reason is a refusal like any other, not a server too old.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/rtc/v1");
    EXPECT_EQ(reqs[1].path, "/rtc/v1/validate");
    EXPECT_EQ(reqs[1].query, reqs[0].query);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.authorization, "Bearer " + kToken);
      EXPECT_EQ(r.query.find(signature), std::string::npos);
    }
    EXPECT_EQ(client.closed(), 0);
  }
}

}  // namespace
}  // namespace belvane
