/*
 * Chooses one private IPv4 address from the computer's network interfaces. listInterfaces gathers
 * the system's entries into one record per interface, lanIPFrom reduces these to private IPv4
 * addresses written as "name=address", and pickLAN sorts those by the rank of the name and returns
 * the first address. The sorts are stable, so the system's interface order decides between equal
 * ranks. No state is kept between calls.
 */
#include "media/netaddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/text.h"

namespace belvane {

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The IPv4 form of an address: 4 bytes, or 16 bytes in IPv4-mapped form.
bool ipv4Form(const std::vector<std::uint8_t>& b, std::array<std::uint8_t, 4>& out) {
  if (b.size() == 4) {
    std::copy(b.begin(), b.end(), out.begin());
    return true;
  }
  if (b.size() != 16) return false;
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  if (b[10] != 0xff || b[11] != 0xff) return false;
  std::copy(b.begin() + 12, b.end(), out.begin());
  return true;
}

bool isPrivate(const std::array<std::uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

std::string dotted(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string candString(const cand& c) { return c.name + "=" + dotted(c.ip); }

}  // namespace

// Case is ignored and the first match wins: "enp3s0" gives 0, "docker0" 2, "VirtualBox Host-Only"
// 2 through the substring test, and "ppp0" 1.
int ifaceRank(const std::string& name) {
  const std::string n = lowerAscii(name);
  for (const char* p : {"en", "eth", "wi-fi", "wlan"}) {
    if (startsWith(n, p)) return 0;
  }
  for (const char* p : {"utun", "tun", "docker", "bridge", "vmnet"}) {
    if (startsWith(n, p)) return 2;
  }
  if (n.find("virtual") != std::string::npos) return 2;
  return 1;
}

std::string pickLAN(std::vector<std::string>& cands) {
  auto nameOf = [](const std::string& c) { return c.substr(0, c.find('=')); };
  std::stable_sort(cands.begin(), cands.end(), [&](const std::string& a, const std::string& b) {
    return ifaceRank(nameOf(a)) < ifaceRank(nameOf(b));
  });
  if (cands.empty()) return "";
  auto eq = cands.front().find('=');
  return eq == std::string::npos ? "" : cands.front().substr(eq + 1);
}

std::string lanIPFrom(const std::vector<Iface>& ifaces) {
  std::vector<cand> found;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback || !iface.addrsListed) continue;
    for (const auto& a : iface.addrs) {
      std::array<std::uint8_t, 4> ip{};
      // The order matters: isPrivate reads the bytes that ipv4Form has just filled in.
      if (!a.withMask || !ipv4Form(a.bytes, ip) || !isPrivate(ip)) continue;
      found.push_back(cand{iface.name, ip});
    }
  }
  std::vector<std::string> cands;
  cands.reserve(found.size());
  for (const auto& c : found) cands.push_back(candString(c));
  return pickLAN(cands);
}

bool listInterfaces(std::vector<Iface>& out) {
  out.clear();
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;

  // getifaddrs gives one entry per address; group them by interface, which are then taken in
  // the system's index order. An IPv4 address with a label ("eth0:1") belongs to its device.
  struct Entry {
    unsigned index;
    std::size_t seen;
    Iface iface;
  };
  std::map<std::string, Entry> byName;
  std::size_t seen = 0;
  for (ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    std::string name = p->ifa_name;
    unsigned index = if_nametoindex(name.c_str());
    // Index 0 means that the system knows no interface by this name, so "eth0:1" is looked up
    // again as "eth0" and shares that record.
    if (index == 0 && name.find(':') != std::string::npos) {
      name = name.substr(0, name.find(':'));
      index = if_nametoindex(name.c_str());
    }
    auto [it, added] = byName.try_emplace(name);
    Entry& e = it->second;
    if (added) {
      // Interfaces without an index get the largest value and so sort last, in the order they were
      // first seen.
      e.index = index == 0 ? ~0u : index;
      e.seen = seen++;
      e.iface.name = name;
      e.iface.up = (p->ifa_flags & IFF_UP) != 0;
      e.iface.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    }
    if (p->ifa_addr == nullptr) continue;
    IfaceAddr a;
    a.withMask = p->ifa_netmask != nullptr;
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      // The address is stored in network byte order, so its bytes are already in a.b.c.d order on
      // any machine.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      a.bytes.assign(b, b + 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      a.bytes.assign(b, b + 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    e.iface.addrs.push_back(std::move(a));
  }
  // The names and addresses have been copied by now, so the system's list can go.
  freeifaddrs(head);

  // The map iterates by name, so the system's order is rebuilt here. The pointers stay valid
  // because the map no longer changes.
  std::vector<Entry*> order;
  for (auto& [name, e] : byName) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->index != b->index) return a->index < b->index;
    return a->seen < b->seen;
  });
  for (Entry* e : order) out.push_back(std::move(e->iface));
  return true;
}

std::string lanIP() {
  std::vector<Iface> ifaces;
  if (!listInterfaces(ifaces)) return "";
  return lanIPFrom(ifaces);
}

}  // namespace belvane
