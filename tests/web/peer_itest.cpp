// The settings server listening beyond loopback (as -listen allows), inside a network namespace
// of the test's own: only loopback peers get in, whatever their headers say. Also the limit on a
// request header that never ends.
#include <gtest/gtest.h>

#include "support/netns.h"
#include "web/web.h"
#include "web/web_testutil.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::FakeBridge;
using testing::formPost;
using testing::RawRequest;
using testing::readUntilClosed;
using testing::roundTrip;
using testing::sendAll;
using testing::ServerUnderTest;
using testing::TempDir;
using testsupport::NetNamespace;

constexpr char kRefusal[] = "Only this computer can change the comms bridge.\n";

class PeerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->addVeth("en0", "en1", "192.168.77.2/24").ok());
    auto s = Store::OpenStore(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->Update([](Config& c) { c.Token = "tok"; }));
  }

  std::unique_ptr<NetNamespace> ns_;
  TempDir dir_;
  FakeBridge bridge_;
  std::unique_ptr<Store> store_;
};

TEST_P(PeerTest, OnlyLoopbackPeersAreAdmitted) {
  auto inside = ns_->enter();
  ServerUnderTest server(bridge_, *store_, GetParam());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = server.port();
  const std::string named = "127.0.0.1:" + port;  // what every request claims to be

  struct Case {
    std::string connectTo;
    std::string from;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, "", true},
      {"127.0.0.1:" + port, "127.0.0.2", true},
      {"192.168.77.2:" + port, "192.168.77.2", false},
  };
  if (std::string(GetParam()).find("::") != std::string::npos) {
    cases.push_back({"[::1]:" + port, "", true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectTo + " from " + (c.from.empty() ? "(any)" : c.from));
    RawRequest get;
    get.host = named;
    auto page = roundTrip(c.connectTo, get, c.from);
    RawRequest unpair = formPost(named, "/unpair", "");
    auto posted = roundTrip(c.connectTo, unpair, c.from);
    if (c.admitted) {
      EXPECT_EQ(page.status, 200);
      EXPECT_EQ(posted.status, 303);
    } else {
      EXPECT_EQ(page.status, 403);
      EXPECT_EQ(page.body, kRefusal);
      EXPECT_FALSE(page.header("Content-Security-Policy"));
      EXPECT_EQ(posted.status, 403);
      EXPECT_EQ(store_->Get().Token, "tok") << "a peer on the network unpaired the bridge";
    }
    ASSERT_TRUE(store_->Update([](Config& c) { c.Token = "tok"; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Listen, PeerTest, ::testing::Values("0.0.0.0:0", "[::]:0", ":0"));

TEST(ReadHeaderLimitTest, AHeaderThatNeverEndsIsCutOff) {
  TempDir dir;
  auto store = Store::OpenStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  FakeBridge bridge;
  ServerUnderTest server(bridge, **store);
  ASSERT_TRUE(server.ok()) << server.error();

  int fd = connectTo(server.address());
  ASSERT_GE(fd, 0);
  // Byte by byte, never finishing: without the limit this would hold its thread for ever.
  const auto start = Clock::now();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: " + server.address() + "\r\n"));
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    if (!sendAll(fd, "X")) {
      closed = true;
      break;
    }
    auto [got, ended] = readUntilClosed(fd, 500ms);
    closed = ended;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(closed) << "the connection was still open after " << took << " s";
  EXPECT_GE(took, 9.0);
  ::close(fd);
}

}  // namespace
}  // namespace belvane
