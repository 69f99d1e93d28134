// Picks the private IPv4 address of this computer that phones on the church network can reach.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace belvane {

// One candidate address: the interface's name and the address in its 4-byte form.
struct cand {
  std::string name;
  std::array<std::uint8_t, 4> ip{};
};

// One address of an interface as the system lists it. `bytes` is the raw address (4 bytes for
// IPv4, 16 for IPv6); `withMask` tells an interface address with a network mask from other kinds.
struct IfaceAddr {
  std::vector<std::uint8_t> bytes;
  bool withMask = true;
};

// One network interface as the system lists it.
struct Iface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addrsListed = true;  // false when listing the interface's addresses failed
  std::vector<IfaceAddr> addrs;
};

// The chosen address in dotted-decimal form, or empty text when this computer has none.
std::string lanIP();

// The same choice over interfaces given in the system's order; lanIP's pure core.
std::string lanIPFrom(const std::vector<Iface>& ifaces);

// The computer's interfaces in the system's order; false when the enumeration failed.
bool listInterfaces(std::vector<Iface>& out);

// Orders `cands` ("name=a.b.c.d") stably by interface rank and returns the first one's address.
std::string pickLAN(std::vector<std::string>& cands);

// 0 for wired and Wi-Fi names, 2 for tunnels, bridges and virtual adapters, 1 for the rest.
int ifaceRank(const std::string& name);

}  // namespace belvane
