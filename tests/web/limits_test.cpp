// The settings server's bounds against clients that take more than their share: the number of
// connections, the size of a head, the time a body may take, the size of a form, a stop that
// comes while clients are half-way through, the server's own destruction; and the single listing
// that concurrent page loads share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "web/single_flight.h"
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

constexpr std::size_t kCap = 32;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One answer from a kept-alive connection: head, then Content-Length bytes.
RawResponse readOneAnswer(int fd) {
  std::string got;
  char c = 0;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return {};
    got += c;
  }
  RawResponse r = parseResponse(got);
  std::string body(std::stoul(r.header("Content-Length").value_or("0")), '\0');
  for (std::size_t done = 0; done < body.size();) {
    ssize_t n = ::recv(fd, body.data() + done, body.size() - done, 0);
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  r.body = body;
  return r;
}

// Whether the server has closed `fd` within `limit` (nothing else arriving).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto [rest, closed] = readUntilClosed(fd, limit);
  return closed && rest.empty();
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::OpenStore(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    server_ = std::make_unique<ServerUnderTest>(bridge_, *store_);
    ASSERT_TRUE(server_->ok()) << server_->error();
    addr_ = server_->address();
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  int open() {
    int fd = connectTo(addr_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  RawRequest statusRequest() const {
    RawRequest r;
    r.target = "/status.json";
    r.host = addr_;
    return r;
  }

  bool waitForPairCalls(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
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
  std::vector<int> fds_;
};

TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  // A full house of kept-alive connections, each idle since its answer, the first the longest.
  std::vector<int> kept;
  for (std::size_t i = 0; i < kCap; ++i) {
    int fd = open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, requestBytes(statusRequest(), /*close=*/false)));
    ASSERT_EQ(readOneAnswer(fd).status, 200) << "connection " << i;
    kept.push_back(fd);
  }
  // One more is served, and the one idle longest is the one closed for it.
  RawResponse extra = roundTrip(addr_, statusRequest());
  EXPECT_EQ(extra.status, 200);
  EXPECT_TRUE(closedWithin(kept[0], 2000ms)) << "the longest idle connection is still open";
  // The others are still served on their connections.
  for (std::size_t i : {std::size_t{1}, kCap / 2, kCap - 1}) {
    ASSERT_TRUE(sendAll(kept[i], requestBytes(statusRequest(), /*close=*/false)));
    EXPECT_EQ(readOneAnswer(kept[i]).status, 200) << "connection " << i;
  }
}

TEST_F(LimitsTest, AHalfSentHeadIsIdleAndMakesRoomToo) {
  // Connections that never finish their head hold no request: they are the ones closed.
  std::vector<int> half;
  for (std::size_t i = 0; i < kCap; ++i) {
    int fd = open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: " + addr_ + "\r\n"));
    half.push_back(fd);
  }
  // The server reads what they sent (bytes still unread mark a connection about to be served).
  std::this_thread::sleep_for(300ms);
  // Each newcomer is served and stays, idle, so that the next one needs room again.
  for (int round = 0; round < 3; ++round) {
    int fd = open();
    ASSERT_TRUE(sendAll(fd, requestBytes(statusRequest(), /*close=*/false)));
    EXPECT_EQ(readOneAnswer(fd).status, 200) << "round " << round;
  }
  // The three oldest went, in their order; the newest stays.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closedWithin(half[i], 2000ms)) << "connection " << i;
  EXPECT_FALSE(closedWithin(half[kCap - 1], 200ms));
}

TEST_F(LimitsTest, WhenNoConnectionIsIdleANewOneIsToldToComeBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bridge_.onPair = [released](const Scope&, const std::string&) -> Result<void> {
    released.wait();
    return {};
  };
  std::vector<std::future<RawResponse>> busy;
  for (std::size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::async(
        std::launch::async, [&] { return roundTrip(addr_, formPost(addr_, "/pair", "code=X")); }));
  }
  ASSERT_TRUE(waitForPairCalls(kCap));

  int fd = open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, requestBytes(statusRequest())));
  auto [raw, closed] = readUntilClosed(fd, 5000ms);
  EXPECT_TRUE(closed);
  RawResponse refused = parseResponse(raw);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After").value_or(""), "1");
  EXPECT_EQ(refused.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(refused.header("Connection").value_or(""), "close");
  EXPECT_NE(refused.body.find("too many connections"), std::string::npos) << refused.body;

  // The requests in progress were not disturbed, and once they end there is room again.
  release.set_value();
  for (auto& b : busy) EXPECT_EQ(b.get().status, 303);
  EXPECT_EQ(roundTrip(addr_, statusRequest()).status, 200);
}

// A request as a client sends it; the answer and how long its head took to come.
std::pair<RawResponse, double> sendHead(const std::string& addr, const std::string& head) {
  int fd = connectTo(addr);
  if (fd < 0) return {};
  const auto start = Clock::now();
  // Sent beside the read: the server answers before it has read the whole head.
  auto sent = std::async(std::launch::async, [&] { return sendAll(fd, head); });
  std::string raw;
  double took = -1;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (took < 0 && raw.find("\r\n\r\n") != std::string::npos) took = secondsSince(start);
  }
  sent.wait();
  ::close(fd);
  return {parseResponse(raw), took};
}

TEST_F(LimitsTest, AHeadBeyondItsSizeOrFieldCountGets431) {
  const std::string start = "GET /status.json HTTP/1.1\r\nHost: " + addr_ + "\r\n";
  auto fields = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a 200 KiB field", start + "X-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n", 431},
      {"2,000 fields", start + fields(2000) + "\r\n", 431},
      // Host, the X- fields and Connection.
      {"100 fields in all", start + fields(98) + "Connection: close\r\n\r\n", 200},
      {"101 fields in all", start + fields(99) + "Connection: close\r\n\r\n", 431},
      {"a head just within 16 KiB",
       start + "X-Big: " + std::string((16 << 10) - start.size() - 30, 'a') +
           "\r\nConnection: close\r\n\r\n",
       200},
      {"a head just beyond 16 KiB",
       start + "X-Big: " + std::string((16 << 10) - start.size(), 'a') +
           "\r\nConnection: close\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    auto [answer, took] = sendHead(addr_, c.head);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_GE(took, 0.0) << c.what;
    EXPECT_LT(took, 1.0) << c.what;
  }
}

TEST_F(LimitsTest, ABodyAnnouncedAndNeverSentGets408AfterTwentySeconds) {
  int fd = open();
  ASSERT_GE(fd, 0);
  RawRequest post = formPost(addr_, "/pair", "");
  // Within the form limit, so that the server waits for it.
  post.extraHeaders = {"Content-Length: 1000"};
  std::string bytes = requestBytes(post);
  // Only the head with the announced length, and two bytes of the body.
  bytes.replace(bytes.find("Content-Length: 0\r\n"), 19, "");
  ASSERT_TRUE(sendAll(fd, bytes + "co"));
  const auto start = Clock::now();
  auto [raw, closed] = readUntilClosed(fd, 25000ms);
  const double took = secondsSince(start);
  EXPECT_TRUE(closed);
  EXPECT_EQ(parseResponse(raw).status, 408) << raw;
  // The production limit, 20 s of the head: not cut earlier, answered within a second of it.
  EXPECT_GE(took, 19.5);
  EXPECT_LT(took, 21.0);
  EXPECT_TRUE(bridge_.codes().empty()) << "a form cut short was acted on";
}

TEST_F(LimitsTest, AFormBodyIsReadUpTo64KiB) {
  const std::size_t limit = 64 << 10;
  const std::string prefix = "code=";
  const std::string fits(limit - prefix.size(), 'a');
  EXPECT_EQ(roundTrip(addr_, formPost(addr_, "/pair", prefix + fits)).status, 303);
  // One byte more is no form at all: the pairing is asked with no code.
  EXPECT_EQ(roundTrip(addr_, formPost(addr_, "/pair", prefix + fits + "a")).status, 303);
  auto codes = bridge_.codes();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], fits);
  EXPECT_EQ(codes[1], "");
}

TEST_F(LimitsTest, AStopWakesReadsInTheMiddleOfAHeadOrABody) {
  int midHead = open();
  int midBody = open();
  ASSERT_GE(midHead, 0);
  ASSERT_GE(midBody, 0);
  ASSERT_TRUE(sendAll(midHead, "POST /pair HTTP/1.1\r\nHost: " + addr_ + "\r\n"));
  RawRequest post = formPost(addr_, "/pair", std::string(100, 'a'));
  std::string bytes = requestBytes(post);
  ASSERT_TRUE(sendAll(midBody, bytes.substr(0, bytes.size() - 90)));
  // Both connections are being read (the body's head has been taken in) before the stop.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(server_->stop(10s), "");
  // Reads that waited for the client would hold the whole grace (10 s); 2 s leaves room for a
  // loaded machine.
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(closedWithin(midHead, 2000ms));
  EXPECT_TRUE(closedWithin(midBody, 2000ms));
  EXPECT_TRUE(bridge_.codes().empty());
}

TEST_F(LimitsTest, EveryAnswerSaysNosniffOnce) {
  RawRequest page;
  page.host = addr_;
  RawRequest status = statusRequest();
  RawRequest redirect = status;
  redirect.target = "//status.json";
  RawRequest missing = status;
  missing.target = "/index.html";
  RawRequest foreign = status;
  foreign.host = "example.com";
  for (const RawRequest& r :
       {page, status, redirect, missing, foreign, formPost(addr_, "/unpair", "")}) {
    RawResponse answer = roundTrip(addr_, r);
    ASSERT_NE(answer.status, 0) << r.target;
    std::size_t count = 0;
    for (const auto& [name, value] : answer.headers) {
      if (strcasecmp(name.c_str(), "X-Content-Type-Options") == 0) {
        ++count;
        EXPECT_EQ(value, "nosniff");
      }
    }
    EXPECT_EQ(count, 1u) << r.method << " " << r.target << " -> " << answer.status;
  }
  // A request the server cannot read at all.
  int fd = open();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: " + addr_ + "\r\n folded\r\n\r\n"));
  RawResponse bad = parseResponse(readUntilClosed(fd, 5000ms).first);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("X-Content-Type-Options").value_or(""), "nosniff");
}

TEST(WebDestruction, IsBoundedWhenAHandlerIgnoresTheStop) {
  TempDir dir;
  auto store = Store::OpenStore(dir.path());
  ASSERT_TRUE(store.ok());
  // Kept for the life of the test program: the handler's thread outlives the server and still
  // calls into them.
  static FakeBridge* bridge = new FakeBridge;
  static Store* keptStore = store->release();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  bridge->onPair = [released, &entered](const Scope&, const std::string&) -> Result<void> {
    entered = true;
    released.wait();
    return {};
  };
  auto server = std::make_unique<ServerUnderTest>(*bridge, *keptStore);
  ASSERT_TRUE(server->ok());
  const std::string addr = server->address();
  auto answer = std::async(std::launch::async,
                           [&] { return roundTrip(addr, formPost(addr, "/pair", "code=X")); });
  while (!entered) std::this_thread::sleep_for(10ms);

  const auto start = Clock::now();
  server.reset();  // a stop with 2 s of grace, then the destruction
  const double took = secondsSince(start);
  // 2 s of grace for the stop and 2 s for the destruction; a little more for a loaded machine.
  EXPECT_LT(took, 5.5);
  EXPECT_GE(took, 3.5) << "the destruction did not wait for the handler at all";
  release.set_value();
  EXPECT_EQ(answer.get().status, 0) << "the cut connection still got an answer";
}

// The listing that concurrent page loads share.
TEST(SingleFlight, ConcurrentCallersShareOneLookup) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  SingleFlight<int> flight(
      [&](const Scope& s) -> Result<int> {
        int now = ++inside;
        most = std::max(most.load(), now);
        const int run = ++runs;
        s.sleepFor(200ms);
        --inside;
        return run;
      },
      10s);
  std::vector<std::future<Result<int>>> got;
  for (int i = 0; i < 16; ++i) {
    got.push_back(std::async(std::launch::async, [&] { return flight.get(Scope::background()); }));
  }
  for (auto& g : got) {
    auto r = g.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST(SingleFlight, AResultIsReusedOnlyWhileItIsRecent) {
  int runs = 0;
  SingleFlight<int> flight([&](const Scope&) -> Result<int> { return ++runs; }, 300ms);
  EXPECT_EQ(*flight.get(Scope::background()), 1);
  EXPECT_EQ(*flight.get(Scope::background()), 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(*flight.get(Scope::background()), 2);
  // A failure is reused the same way.
  SingleFlight<int> failing([&](const Scope&) -> Result<int> { return Error("no inputs"); }, 10s);
  EXPECT_EQ(failing.get(Scope::background()).error().message(), "no inputs");
}

TEST(SingleFlight, AWaiterThatLeavesDoesNotEndTheLookupForTheOthers) {
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> lookupCancelled{false};
  SingleFlight<int> flight(
      [&](const Scope& s) -> Result<int> {
        going.wait();
        lookupCancelled = s.cancelled();
        return 7;
      },
      10s);
  Scope leader = Scope::background().child();
  Scope leaving = Scope::background().child();
  auto first = std::async(std::launch::async, [&] { return flight.get(leader); });
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, [&] { return flight.get(leaving); });
  auto third = std::async(std::launch::async, [&] { return flight.get(Scope::background()); });
  std::this_thread::sleep_for(100ms);
  leaving.cancel();
  leader.cancel();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << "a waiter that left still waits";
  EXPECT_FALSE(second.get().ok());
  go.set_value();
  EXPECT_EQ(*third.get(), 7);
  EXPECT_EQ(*first.get(), 7);
  EXPECT_FALSE(lookupCancelled.load());
}

TEST(SingleFlight, StopEndsTheLookupInFlight) {
  SingleFlight<int> flight(
      [](const Scope& s) -> Result<int> {
        if (!s.sleepFor(20s)) return Error("stopped");
        return 1;
      },
      10s);
  auto got = std::async(std::launch::async, [&] { return flight.get(Scope::background()); });
  std::this_thread::sleep_for(100ms);
  flight.stop();
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(got.get().error().message(), "stopped");
}

}  // namespace
}  // namespace belvane
