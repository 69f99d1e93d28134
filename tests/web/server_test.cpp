// The settings server's sockets and life: claiming the address, keep-alive, requests in progress
// at shutdown, clients that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "web/web.h"
#include "web/web_testutil.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::FakeBridge;
using testing::formPost;
using testing::parseResponse;
using testing::RawRequest;
using testing::RawResponse;
using testing::readUntilClosed;
using testing::requestBytes;
using testing::roundTrip;
using testing::sendAll;
using testing::ServerUnderTest;
using testing::TempDir;

// Reads exactly one answer (header, then Content-Length bytes) from a kept-alive connection.
std::string readOneAnswer(int fd) {
  std::string got;
  char c = 0;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return got;
    got += c;
  }
  RawResponse head = parseResponse(got);
  std::size_t length = std::stoul(head.header("Content-Length").value_or("0"));
  std::string body(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::recv(fd, body.data() + done, length - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return got + body.substr(0, done);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::OpenStore(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    server_ = std::make_unique<ServerUnderTest>(bridge_, *store_);
    ASSERT_TRUE(server_->ok()) << server_->error();
    addr_ = server_->address();
  }

  // Waits until the bridge has been asked to pair `n` times.
  bool waitForPairCalls(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (bridge_.codes().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  FakeBridge bridge_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ServerUnderTest> server_;
  std::string addr_;
};

TEST(ListenTest, ClaimsTheAddressOnceAndTellsWhyNot) {
  auto first = WebListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string local = (*first)->LocalAddress();
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_NE(local, "127.0.0.1:0") << "the chosen port is shown";

  auto second = WebListener::Listen(local);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + local + ": bind: Address already in use");

  auto byName = WebListener::Listen("localhost:0");
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  EXPECT_EQ((*byName)->LocalAddress().rfind("127.0.0.1:", 0), 0u);

  for (const std::string bad : {"127.0.0.1", "127.0.0.1:notaport", "::1:80", "[::1:80",
                                "127.0.0.1:65536", "127.0.0.1:99999"}) {
    auto r = WebListener::Listen(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("listen tcp " + bad + ": ", 0), 0u) << r.error().message();
  }
}

TEST_F(ServerTest, AnIdleKeptAliveConnectionDoesNotHoldUpShutdown) {
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  RawRequest req;
  req.target = "/status.json";
  req.host = addr_;
  ASSERT_TRUE(sendAll(fd, requestBytes(req, /*close=*/false)));
  RawResponse first = parseResponse(readOneAnswer(fd));
  ASSERT_EQ(first.status, 200);
  // A second request on the same connection: it really is kept alive.
  ASSERT_TRUE(sendAll(fd, requestBytes(req, /*close=*/false)));
  ASSERT_EQ(parseResponse(readOneAnswer(fd)).status, 200);

  const auto start = Clock::now();
  EXPECT_EQ(server_->stop(30s), "");
  // Waiting for the idle connection would take the idle limit (10 s) or the grace (30 s).
  EXPECT_LT(secondsSince(start), 5.0);
  auto [rest, closed] = readUntilClosed(fd, 5000ms);
  EXPECT_TRUE(closed) << "the idle connection was left open";
  EXPECT_EQ(rest, "");
  ::close(fd);
  EXPECT_LT(connectTo(addr_), 0) << "still accepting after shutdown";
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinishWithinTheGrace) {
  bridge_.onPair = [](const Scope& s, const std::string&) -> Result<void> {
    s.sleepFor(500ms);
    return {};
  };
  auto answer = std::async(std::launch::async,
                           [&] { return roundTrip(addr_, formPost(addr_, "/pair", "code=X")); });
  ASSERT_TRUE(waitForPairCalls(1));
  const auto start = Clock::now();
  EXPECT_EQ(server_->stop(10s), "");
  EXPECT_LT(secondsSince(start), 5.0);
  RawResponse r = answer.get();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/?msg=Paired.");
}

TEST_F(ServerTest, ShutdownCutsOffWhatOutlivesTheGrace) {
  std::promise<bool> sawCancel;
  bridge_.onPair = [&](const Scope& s, const std::string&) -> Result<void> {
    bool slept = s.sleepFor(20s);
    sawCancel.set_value(!slept);
    return Error("context canceled");
  };
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, requestBytes(formPost(addr_, "/pair", "code=X"))));
  ASSERT_TRUE(waitForPairCalls(1));
  const auto start = Clock::now();
  server_->stop(300ms);
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
  auto cancelled = sawCancel.get_future();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get()) << "the handler's scope was not cancelled";
  auto [rest, closed] = readUntilClosed(fd, 5000ms);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(ServerTest, AClientThatGoesAwayCancelsItsRequest) {
  std::promise<CancelReason> reason;
  bridge_.onPair = [&](const Scope& s, const std::string&) -> Result<void> {
    s.sleepFor(20s);
    reason.set_value(s.reason());
    return {};
  };
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, requestBytes(formPost(addr_, "/pair", "code=X"))));
  ASSERT_TRUE(waitForPairCalls(1));
  ::close(fd);
  auto got = reason.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "the request ran on";
  EXPECT_EQ(got.get(), CancelReason::Cancelled);
}

TEST_F(ServerTest, ConnectionsAreAnsweredConcurrently) {
  // Eight pairings that each wait for all the others: only concurrent handlers can finish.
  std::atomic<int> inside{0};
  bridge_.onPair = [&](const Scope& s, const std::string&) -> Result<void> {
    inside.fetch_add(1);
    for (int i = 0; i < 500 && inside.load() < 8; ++i) s.sleepFor(10ms);
    return inside.load() >= 8 ? Result<void>() : Result<void>(Error("alone"));
  };
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(
        std::launch::async, [&] { return roundTrip(addr_, formPost(addr_, "/pair", "code=X")); }));
  }
  for (auto& a : answers) {
    EXPECT_EQ(a.get().header("Location").value_or(""), "/?msg=Paired.");
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  RawRequest status;
  status.target = "/status.json";
  status.host = addr_;
  RawRequest missing = status;
  missing.target = "/nothing";
  ASSERT_TRUE(sendAll(
      fd, requestBytes(status, false) + requestBytes(missing, false) + requestBytes(status, true)));
  EXPECT_EQ(parseResponse(readOneAnswer(fd)).status, 200);
  EXPECT_EQ(parseResponse(readOneAnswer(fd)).status, 404);
  EXPECT_EQ(parseResponse(readOneAnswer(fd)).status, 200);
  EXPECT_TRUE(readUntilClosed(fd, 5000ms).second);
  ::close(fd);
}

TEST_F(ServerTest, AFormBodyAwaitingContinueOrSentInChunksReachesTheBridge) {
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  RawRequest head = formPost(addr_, "/pair", "");
  head.extraHeaders = {"Expect: 100-continue"};
  std::string bytes = requestBytes(head, /*close=*/false);
  bytes.replace(bytes.find("Content-Length: 0"), 17, "Content-Length: 9");
  ASSERT_TRUE(sendAll(fd, bytes));
  // The client sends the body only once told to go on.
  std::string interim;
  char c = 0;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) interim += c;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(bridge_.codes().empty());
  ASSERT_TRUE(sendAll(fd, "code=WAIT"));
  EXPECT_EQ(parseResponse(readOneAnswer(fd)).header("Location").value_or(""), "/?msg=Paired.");

  RawRequest chunked = formPost(addr_, "/pair", "");
  chunked.extraHeaders = {"Transfer-Encoding: chunked"};
  bytes = requestBytes(chunked, /*close=*/true);
  bytes.erase(bytes.find("Content-Length: 0\r\n"), 19);
  ASSERT_TRUE(sendAll(fd, bytes + "5\r\ncode=\r\n5;x=y\r\nCHUNK\r\n0\r\n\r\n"));
  auto [rest, closed] = readUntilClosed(fd, 5000ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(parseResponse(rest).status, 303);
  ::close(fd);
  EXPECT_EQ(bridge_.codes(), (std::vector<std::string>{"WAIT", "CHUNK"}));
}

TEST_F(ServerTest, AFormCutShortIsNotActedOn) {
  ASSERT_TRUE(store_->Update([](Config& c) { c.Token = "tok"; }));
  int fd = connectTo(addr_);
  ASSERT_GE(fd, 0);
  std::string bytes = requestBytes(formPost(addr_, "/unpair", "confirm=yes"));
  ASSERT_TRUE(sendAll(fd, bytes.substr(0, bytes.size() - 4)));
  ::shutdown(fd, SHUT_WR);
  auto [rest, closed] = readUntilClosed(fd, 5000ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest, "") << "an answer to a request that never arrived whole";
  ::close(fd);
  EXPECT_EQ(store_->Get().Token, "tok");
  EXPECT_EQ(bridge_.nudges(), 0);
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionEnds) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    int fd = connectTo(addr_);
    ASSERT_GE(fd, 0);
    // What follows is never read: the connection ends after the error.
    ASSERT_TRUE(sendAll(fd, bytes + "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto [got, closed] = readUntilClosed(fd, 5000ms);
    ::close(fd);
    EXPECT_TRUE(closed);
    RawResponse r = parseResponse(got);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer followed";
  }
  EXPECT_TRUE(bridge_.codes().empty());
}

}  // namespace
}  // namespace belvane
