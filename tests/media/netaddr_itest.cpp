// lanIP over real interfaces, in a network namespace made for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "media/netaddr.h"
#include "support/netns.h"

namespace belvane {
namespace {

using testsupport::NetNamespace;

// Builds interfaces and addresses step by step in a private namespace and checks after each stage
// which address lanIP picks from inside it. Later stages keep what earlier ones set up, so the
// order of the steps is part of each test. That is why this macro evaluates its step once and ends
// the test if it fails, printing the expression and the error. It returns through ASSERT_TRUE, so
// it fits only functions returning void.
#define OK(expr)                                                   \
  do {                                                             \
    auto r_ = (expr);                                              \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().message(); \
  } while (0)

class LanIPInNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns.value());
  }

  std::string chosen() const {
    return ns_->run([] { return lanIP(); });
  }
  // Keeps the system's listing order, on which ties depend. A failed listing gives an empty
  // vector, which the caller's lookups then report as a missing name.
  std::vector<std::string> names() const {
    std::vector<Iface> ifaces;
    bool ok = ns_->run([&] { return listInterfaces(ifaces); });
    std::vector<std::string> out;
    if (!ok) return out;
    for (const auto& i : ifaces) out.push_back(i.name);
    return out;
  }

  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(LanIPInNamespaceTest, PrefersWiredThenUnknownThenTunnelsAndIgnoresTheUnsuitable) {
  OK(ns_->addAddress("lo", "192.168.50.1/32"));  // a loopback interface carrying a private address
  OK(ns_->addVeth("en0", "en1"));
  for (const char* a : {"169.254.1.1/16", "100.64.1.1/10", "203.0.113.5/24", "172.15.0.1/16",
                        "172.32.0.1/16", "fd00::5/64", "2001:db8::5/64"}) {
    OK(ns_->addAddress("en0", a));
  }
  OK(ns_->addLink("en5", "veth"));  // left down
  OK(ns_->addAddress("en5", "192.168.9.9/24"));
  EXPECT_EQ(chosen(), "");

  OK(ns_->addLink("utun3", "tun"));
  OK(ns_->setUp("utun3"));
  OK(ns_->addAddress("utun3", "10.8.0.2/24"));
  EXPECT_EQ(chosen(), "10.8.0.2");  // a tunnel, when nothing better exists

  OK(ns_->addLink("bridge100", "bridge"));
  OK(ns_->setUp("bridge100"));
  OK(ns_->addAddress("bridge100", "192.168.2.1/24"));
  EXPECT_EQ(chosen(), "10.8.0.2");  // equal rank: the one the system lists first

  OK(ns_->addLink("awdl0", "veth"));
  OK(ns_->setUp("awdl0"));
  OK(ns_->addAddress("awdl0", "172.16.0.1/16"));
  // awdl0 was added last and still beats the tunnel and the bridge, so rank counts before listing
  // order.
  EXPECT_EQ(chosen(), "172.16.0.1");

  OK(ns_->addAddress("en0", "192.168.1.20/24"));
  EXPECT_EQ(chosen(), "192.168.1.20");

  // Removes every better candidate so that en5 has to win by itself. utun3 and bridge100 are still
  // up with private addresses, so the result also shows en5 ranking above them.
  OK(ns_->setUp("en5", false));
  OK(ns_->delAddress("en0", "192.168.1.20/24"));
  OK(ns_->setUp("en0", false));
  OK(ns_->setUp("awdl0", false));
  OK(ns_->setUp("en5"));
  EXPECT_EQ(chosen(), "192.168.9.9");  // up again, so counted
}

TEST_F(LanIPInNamespaceTest, WiredWinsWhateverTheSystemOrder) {
  // Created first so that the system lists it ahead of en0, which leaves rank as the only reason
  // for en0 to win.
  OK(ns_->addLink("bridge100", "bridge"));
  OK(ns_->setUp("bridge100"));
  OK(ns_->addAddress("bridge100", "192.168.2.1/24"));
  OK(ns_->addVeth("en0", "en1", "192.168.1.20/24"));

  auto order = names();
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n); };
  ASSERT_NE(at("bridge100"), order.end());
  ASSERT_NE(at("en0"), order.end());
  // Checks the premise: if en0 were listed first, the result below would say nothing about rank.
  EXPECT_LT(at("bridge100"), at("en0")) << "the system should list bridge100 first here";
  EXPECT_EQ(chosen(), "192.168.1.20");
}

TEST_F(LanIPInNamespaceTest, FirstListedInterfaceAndAddressWin) {
  OK(ns_->addVeth("en0", "en1"));
  OK(ns_->addAddress("en0", "192.168.1.20/24"));
  OK(ns_->addAddress("en0", "10.0.0.5/8"));
  OK(ns_->addVeth("eth1", "eth1p", "10.1.1.1/16"));
  EXPECT_EQ(chosen(), "192.168.1.20");

  OK(ns_->delAddress("en0", "192.168.1.20/24"));
  // The second address of en0 still comes before eth1, so all addresses of one interface are tried
  // before the next of equal rank.
  EXPECT_EQ(chosen(), "10.0.0.5");
}

TEST_F(LanIPInNamespaceTest, IPv4MappedAddressCountsAsIPv4) {
  OK(ns_->addVeth("en0", "en1"));
  // The last four bytes of a mapped address hold the IPv4 one, and the result is expected in plain
  // dotted form.
  OK(ns_->addAddress("en0", "::ffff:192.168.0.5/128"));
  EXPECT_EQ(chosen(), "192.168.0.5");
}

// The helper moves only the calling thread, and only for as long as asked.
TEST_F(LanIPInNamespaceTest, AddressesStayInsideTheNamespace) {
  OK(ns_->addVeth("en0", "en1", "192.168.77.2/24"));
  auto holds = [](const std::vector<Iface>& ifaces) {
    for (const auto& i : ifaces) {
      for (const auto& a : i.addrs) {
        if (a.bytes == std::vector<std::uint8_t>{192, 168, 77, 2}) return true;
      }
    }
    return false;
  };
  std::vector<Iface> inside, outside, fromThread;
  ASSERT_TRUE(ns_->run([&] { return listInterfaces(inside); }));
  ASSERT_TRUE(listInterfaces(outside));
  {
    auto in = ns_->enter();
    // The thread is created and joined while the guard is held, so it inherits the namespace
    // without entering it itself.
    std::thread([&] { listInterfaces(fromThread); }).join();
  }
  EXPECT_TRUE(holds(inside));
  EXPECT_TRUE(holds(fromThread)) << "a thread started inside is inside too";
  EXPECT_FALSE(holds(outside));
  // The machine's own address is unknown here, so the test can only rule out the one from the
  // namespace.
  EXPECT_NE(lanIP(), "192.168.77.2");
}

TEST_F(LanIPInNamespaceTest, OnlyLoopbackGivesNothing) { EXPECT_EQ(chosen(), ""); }

}  // namespace
}  // namespace belvane
