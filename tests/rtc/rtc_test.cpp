// The real-time client's handling of the token and of refusals, against a scripted HTTP peer on
// the loopback, plus the parts that need no server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "core/fd.h"
#include "rtc/room.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

// Answers every HTTP request on the loopback with `status` and `body`, and keeps each request's
// head (request line and headers).
class ScriptedPeer {
 public:
  // `status` is everything that follows "HTTP/1.1 " on the status line, code and reason phrase
  // together, such as "401 Unauthorized".
  ScriptedPeer(std::string status, std::string body)
      : status_(std::move(status)), body_(std::move(body)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so bind lets the kernel pick a free one and tests don't collide over a
    // fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.get(), 8);
    // Overwrites `a` with the address really bound, which is where the chosen port comes from.
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens and `port_` is set, so a client may connect as soon
    // as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, which is how serve() learns to return; without it
  // the join would wait forever. The join must finish before the members that serve() uses are
  // destroyed.
  ~ScriptedPeer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because serve() may still be appending on its own thread.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Takes one connection at a time and answers one request on it; the socket closes when `c` goes
  // out of scope at the end of each round.
  void serve() {
    while (true) {
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      std::string head;
      char buf[4096];
      // A head may arrive over several reads, so it is collected up to the blank line. If the
      // client closes early or a read fails, whatever came so far is still recorded, even an empty
      // string.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has its answer is sure to find its
        // request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      std::string resp =
          "HTTP/1.1 " + status_ +
          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c.get(), resp.data(), resp.size());
    }
  }

  // Set in the constructor and not changed afterwards, so serve() reads them without the lock.
  std::string status_, body_;
  UniqueFd listen_;
  int port_ = 0;
  // Guards `requests_`, which the serving thread and the test both use.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

const std::string kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJrZXkiLCJzdWIiOiJicmlkZ2UifQ."
    "c2lnbmF0dXJlLW9mLXRoZS10b2tlbi0wMTIzNDU2Nzg5";

TEST(RtcToken, TravelsOnlyInTheAuthorizationHeaderAndIsCutFromTheRefusal) {
  // What livekit-server answers to a token with a bad signature: it echoes the token.
  ScriptedPeer peer(
      "401 Unauthorized",
      "invalid token: " + kToken + ", error: go-jose/go-jose: error in cryptographic primitive");
  auto r =
      rtc::Room::Join(Scope::background(), "ws://127.0.0.1:" + std::to_string(peer.port()), kToken);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg,
            "the media server refused to let us join (401 Unauthorized): invalid token: [token], "
            "error: go-jose/go-jose: error in cryptographic primitive");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the upgrade, then the same check without it to read the reason
  EXPECT_EQ(reqs[0].rfind("GET /rtc/v1?join_request=", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("GET /rtc/v1/validate?join_request=", 0), 0u) << reqs[1];
  // The first 20 characters are enough to catch the token, whole or cut short, in the request
  // line. The header is matched with its line breaks on both sides, so its value must be exactly
  // the token.
  for (const auto& req : reqs) {
    std::string line = req.substr(0, req.find("\r\n"));
    EXPECT_EQ(line.find(kToken.substr(0, 20)), std::string::npos)
        << "token in the address: " << line;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << req;
  }
  EXPECT_NE(reqs[0].find("Upgrade: websocket"), std::string::npos);
}

TEST(RtcToken, RefusalWithoutABodyGivesTheStatus) {
  // With an empty body the message ends after the status, with no colon left hanging. The address
  // also ends in a slash here, unlike in the test above.
  ScriptedPeer peer("503 Service Unavailable", "");
  auto r = rtc::Room::Join(Scope::background(),
                           "ws://127.0.0.1:" + std::to_string(peer.port()) + "/", kToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the media server refused to let us join (503 Service Unavailable)");
}

TEST(RtcToken, RedactionCutsTheTokenAndEachLongPartOfIt) {
  const std::string sig = kToken.substr(kToken.rfind('.') + 1);
  // The part between the first and last dot: for "a.b.c" the dots are at 1 and 3, so it takes 3 -
  // 1 - 1 = 1 character from position 2, "b".
  const std::string payload =
      kToken.substr(kToken.find('.') + 1, kToken.rfind('.') - kToken.find('.') - 1);
  // A whole token must become one marker, not one for each of its parts, and each occurrence is
  // replaced, even two back to back.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"invalid token: " + kToken + ", error: x", "invalid token: [token], error: x"},
      {kToken + kToken, "[token][token]"},
      {"signature " + sig + " only", "signature [token] only"},
      {"claims " + payload, "claims [token]"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::redactToken(c.in, kToken), c.want) << c.in;
  // Short pieces are left alone: they would cut ordinary words out of messages.
  EXPECT_EQ(rtc::redactToken("a.b is fine", "a.b.c"), "a.b is fine");
  // An empty token must leave the text alone, though an empty search string matches at every
  // position.
  EXPECT_EQ(rtc::redactToken("text", ""), "text");
}

TEST(RtcTrack, OnlyOpusAt48kHzIsAccepted) {
  EXPECT_FALSE(rtc::LocalSampleTrack::Create({"audio/PCMU", 8000, 1, "", {}}).ok());
  // This case and the next each change one value of an acceptable format, the rate and then the
  // channel count. The upper-case name further down shows that case doesn't matter.
  EXPECT_FALSE(rtc::LocalSampleTrack::Create({"audio/opus", 44100, 2, "", {}}).ok());
  EXPECT_FALSE(rtc::LocalSampleTrack::Create({"audio/opus", 48000, 3, "", {}}).ok());
  EXPECT_TRUE(rtc::LocalSampleTrack::Create({"AUDIO/OPUS", 48000, 2, "", {}}).ok());
}

TEST(RtcTrack, SamplesBeforePublicationAreDropped) {
  auto t = rtc::LocalSampleTrack::Create({"audio/opus", 48000, 2, "", {}});
  ASSERT_TRUE(t.ok());
  std::vector<std::uint8_t> frame(40, 0xf8);
  // The track was never given to a room, yet the write reports success, so a source that stops on
  // a failed write can start before publication.
  EXPECT_TRUE((*t)->WriteSample({frame, 20ms}).ok());
  // An empty frame with a negative duration is accepted as well.
  EXPECT_TRUE((*t)->WriteSample({{}, -5ms}).ok());
}

TEST(RtcRoom, NothingListeningFailsWithoutWaitingForTheTimeout) {
  int port;
  {
    // Bound only to learn a free port, never set to listen, and closed at the end of the block, so
    // connecting to it is refused at once.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  auto start = Clock::now();
  auto r = rtc::Room::Join(Scope::background(), "ws://127.0.0.1:" + std::to_string(port), kToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("couldn't reach the media server: ", 0), 0u)
      << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RtcRoom, CancellingTheScopeEndsAJoinThatHangs) {
  // A peer that accepts and never answers.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Nothing calls accept: the kernel completes the handshake for a listening socket by itself, so
  // Join connects and then waits for an answer that never comes.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s.get(), 4);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // A child scope, so that cancelling it leaves the background scope usable for the second join
  // below.
  auto scope = Scope::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    scope.cancel();
  });
  auto start = Clock::now();
  auto r = rtc::Room::Join(scope, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), kToken);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 3s);

  // The same silent peer, now with nobody cancelling: the join's own time limit ends it, and the
  // message differs from the one for cancellation.
  rtc::JoinOptions quick;
  quick.timeout = 300ms;
  auto t = rtc::Room::Join(Scope::background(),
                           "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), kToken, quick);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "the media server didn't answer the join in time");
}

}  // namespace
}  // namespace belvane
