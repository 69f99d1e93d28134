/*
 * Checks the choice of a LAN address at three levels: the rank an interface name earns, the
 * ordering of "name=address" strings by that rank, and the pick from whole interface records. A
 * lower rank wins, and the given order settles ties. The record tests build their input with small
 * helpers and state just the final address, so filtering and ranking are exercised together. Both
 * parameterised tables turn a row's description into the test's name.
 */
#include "media/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belvane {
namespace {

// `want` is the text after the first '=' of whichever entry ends up in front. An empty list, or a
// front entry with no '=', gives an empty string.
struct PickCase {
  const char* what;
  std::vector<std::string> cands;
  std::string want;
  std::vector<std::string> order;  // the list after the call
};

class PickLANTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickLANTest, OrdersInPlaceAndReturnsFirstAddress) {
  // The case is copied because GetParam returns a const reference while pickLAN reorders its
  // argument; the second expectation reads that same reordered list.
  auto c = GetParam();
  EXPECT_EQ(pickLAN(c.cands), c.want);
  EXPECT_EQ(c.cands, c.order);
}

// In "unrecognised between" the ranks are 2, 1, 2, so awdl0 moves to the front while utun3 stays
// ahead of docker0. In "stable among rank 2" vboxnet0 ranks 1 and passes three entries of rank 2,
// which keep their order; an unstable sort could shuffle them.
INSTANTIATE_TEST_SUITE_P(
    Table, PickLANTest,
    ::testing::Values(
        PickCase{"empty", {}, "", {}},
        PickCase{"wired before bridge",
                 {"bridge100=192.168.2.1", "en0=192.168.1.20"},
                 "192.168.1.20",
                 {"en0=192.168.1.20", "bridge100=192.168.2.1"}},
        PickCase{"tunnel when nothing better", {"utun3=10.8.0.2"}, "10.8.0.2", {"utun3=10.8.0.2"}},
        PickCase{"unrecognised between",
                 {"utun3=10.8.0.2", "awdl0=10.1.1.1", "docker0=172.17.0.1"},
                 "10.1.1.1",
                 {"awdl0=10.1.1.1", "utun3=10.8.0.2", "docker0=172.17.0.1"}},
        PickCase{"equal rank keeps the given order",
                 {"wlan0=10.0.0.9", "eth1=10.0.0.3", "en0=192.168.1.20", "en0=192.168.1.21"},
                 "10.0.0.9",
                 {"wlan0=10.0.0.9", "eth1=10.0.0.3", "en0=192.168.1.20", "en0=192.168.1.21"}},
        PickCase{"stable among rank 2",
                 {"vmnet8=172.16.5.1", "tun0=10.2.0.1", "Host Virtual Adapter=192.168.56.1",
                  "vboxnet0=192.168.57.1"},
                 "192.168.57.1",
                 {"vboxnet0=192.168.57.1", "vmnet8=172.16.5.1", "tun0=10.2.0.1",
                  "Host Virtual Adapter=192.168.56.1"}},
        PickCase{
            "splits at the first =", {"odd=name=10.0.0.1"}, "name=10.0.0.1", {"odd=name=10.0.0.1"}},
        PickCase{"entry without =", {"en0"}, "", {"en0"}}),
    [](const auto& info) {
      // googletest allows letters, digits and underscores in these names and needs them unique, so
      // two descriptions must not differ in punctuation alone. "splits at the first =" becomes
      // "splits_at_the_first__".
      std::string n = info.param.what;
      for (char& ch : n) {
        // The cast matters where char is signed: isalnum is undefined for negative values other
        // than EOF.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// The order of the name checks shows in "envirtual0": it contains "virtual" but ranks 0 because of
// how it begins, while "myVIRTUALnic" ranks 2. Case is ignored, as "EN7" shows, and a name that
// nothing matches, even an empty one, gets 1.
TEST(IfaceRankTest, FirstMatchingTestDecides) {
  struct {
    const char* name;
    int rank;
  } cases[] = {
      {"en0", 0},          {"EN7", 0},        {"eth0", 0},   {"Ethernet 2", 0},
      {"Wi-Fi", 0},        {"wlan0", 0},      {"utun3", 2},  {"tun0", 2},
      {"docker0", 2},      {"bridge100", 2},  {"vmnet1", 2}, {"Host Virtual Adapter", 2},
      {"myVIRTUALnic", 2}, {"envirtual0", 0}, {"awdl0", 1},  {"vboxnet0", 1},
      {"lo0", 1},          {"", 1},           {"wifi0", 1},  {"xen0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ifaceRank(c.name), c.rank) << c.name;
}

// The `true` says the address came with a mask. The row "address without mask skipped" builds its
// entry by hand to pass false.
IfaceAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IfaceAddr{{a, b, c, d}, true};
}
// Gives the 16-byte form of an IPv4 address; the result expected from lanIPFrom is the plain
// dotted text of the last four bytes.
IfaceAddr mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IfaceAddr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, true};
}
// Takes any number of bytes, which lets a row pass a malformed five-byte address as well as real
// 16-byte ones.
IfaceAddr v6(std::vector<std::uint8_t> bytes) { return IfaceAddr{std::move(bytes), true}; }
// The three flags are, in order: interface is up, is loopback, and its addresses could be listed.
// Rows that need another combination construct Iface directly.
Iface up(std::string name, std::vector<IfaceAddr> addrs) {
  return Iface{std::move(name), true, false, true, std::move(addrs)};
}

struct ChoiceCase {
  const char* what;
  std::vector<Iface> ifaces;
  std::string want;
};

class LanIPFromTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LanIPFromTest, Chooses) { EXPECT_EQ(lanIPFrom(GetParam().ifaces), GetParam().want); }

// The boundary rows put near misses first, so a range check that is too wide returns the wrong
// address: second octets 15 and 32 lie just outside the accepted 16 to 31. Between accepted ranges
// there is no preference; rank and then listing order decide, which is why en1, listed first,
// beats en0.
INSTANTIATE_TEST_SUITE_P(
    Table, LanIPFromTest,
    ::testing::Values(
        ChoiceCase{"no interfaces", {}, ""},
        ChoiceCase{"only unsuitable addresses",
                   {Iface{"lo", true, true, true, {v4(127, 0, 0, 1)}},
                    up("en0", {v4(169, 254, 3, 4), v4(100, 64, 0, 1), v4(8, 8, 8, 8),
                               v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                               v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0xa8, 0, 1})})},
                   ""},
        ChoiceCase{"down interface ignored",
                   {Iface{"en0", false, false, true, {v4(192, 168, 1, 20)}},
                    up("utun3", {v4(10, 8, 0, 2)})},
                   "10.8.0.2"},
        ChoiceCase{"loopback with a private address ignored",
                   {Iface{"lo0", true, true, true, {v4(192, 168, 9, 9)}}},
                   ""},
        ChoiceCase{"failed address listing contributes nothing",
                   {Iface{"en0", true, false, false, {v4(192, 168, 1, 20)}},
                    up("en1", {v4(192, 168, 1, 30)})},
                   "192.168.1.30"},
        ChoiceCase{"address without mask skipped",
                   {up("en0", {IfaceAddr{{192, 168, 1, 20}, false}, v4(192, 168, 1, 21)})},
                   "192.168.1.21"},
        ChoiceCase{"172 boundaries low",
                   {up("en0", {v4(172, 15, 0, 1), v4(172, 16, 0, 1)})},
                   "172.16.0.1"},
        ChoiceCase{"172 boundaries high",
                   {up("en0", {v4(172, 32, 0, 1), v4(172, 31, 255, 254)})},
                   "172.31.255.254"},
        ChoiceCase{"10 and 192.168 edges",
                   {up("en0", {v4(11, 0, 0, 1), v4(192, 169, 0, 1), v4(192, 167, 0, 1),
                               v4(10, 255, 255, 255)})},
                   "10.255.255.255"},
        ChoiceCase{"bridge listed first still loses",
                   {up("bridge100", {v4(192, 168, 2, 1)}), up("en0", {v4(192, 168, 1, 20)})},
                   "192.168.1.20"},
        ChoiceCase{"first listed of equal rank wins",
                   {up("en1", {v4(10, 0, 0, 7)}), up("en0", {v4(192, 168, 1, 20)})},
                   "10.0.0.7"},
        ChoiceCase{"first address of one interface wins",
                   {up("en0", {v4(192, 168, 1, 20), v4(10, 0, 0, 5)})},
                   "192.168.1.20"},
        ChoiceCase{
            "IPv4-mapped counts as IPv4", {up("en0", {mapped(192, 168, 0, 5)})}, "192.168.0.5"},
        ChoiceCase{"mapped form needs ten zero bytes",
                   {up("en0", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 168, 0, 5}),
                               v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 0, 6})})},
                   ""},
        ChoiceCase{"odd address length skipped", {up("en0", {v6({192, 168, 0, 5, 0})})}, ""}),
    [](const auto& info) {
      // Same reduction as for the other table: "10 and 192.168 edges" becomes
      // "10_and_192_168_edges".
      std::string n = info.param.what;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace belvane
