// The settings server's guard (sameMachine) against a table of the forms of Host (RFC 9110 and
// RFC 3986's authority: letter case, a trailing dot, IPv6 brackets, ports, user information, IDNA,
// other spellings of the loopback address) and of Origin and Referer (RFC 6454's serialisation
// and the URL forms around it), each with the answer the guard owes it: only the two names
// 127.0.0.1 and localhost, byte for byte, with whatever port; for anything but GET an Origin or
// Referer whose host and port are that Host's, byte for byte (its scheme and user information are
// not looked at). The input picks a peer, a method, a Host and an Origin or Referer from the
// tables and adds fields of its own, which change nothing unless they add a second Host.
//
// Input: four bytes, then lines.
//   byte 1   bits 0-1 peer: the first line as it is, 127.0.0.1, ::1, ::ffff:127.0.0.2
//            bits 2-3 method: the second line as it is, GET, POST, HEAD
//   byte 2   the Host form (index into kHosts); past the table: the third line as the Host
//   byte 3   the Origin form (index into kOrigins), for the Host form's own host and port
//   byte 4   bit 0: the origin goes in a Referer instead (with a path)
//   lines    from the fourth on, "Name:value" fields
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "web/handler.h"

namespace belvane::fuzz {

namespace guard_detail {

struct HostForm {
  const char* value;
  bool admitted;  // for a GET from a loopback peer
  // Whether the Origin table's answers hold for it: a host with a port of digits, or none.
  bool plain = false;
};

inline constexpr HostForm kHosts[] = {
    {"127.0.0.1:4457", true, true},
    {"localhost:4457", true, true},
    {"127.0.0.1", true, true},
    {"localhost", true, true},
    {"127.0.0.1:80", true, true},
    {"localhost:65535", true, true},
    {"127.0.0.1:", true},  // an empty port is the default port
    // Letter case: host names are case-insensitive, but the page is only ever at these two.
    {"LOCALHOST:4457", false},
    {"LocalHost", false},
    // A trailing dot names the same host in DNS, and is how a rebinding page could pass.
    {"localhost.:4457", false},
    {"localhost.", false},
    {"127.0.0.1.:4457", false},
    // IPv6 and brackets: the loopback address of IPv6 is not one of the two names; brackets
    // around a name are dropped with the port.
    {"[::1]:4457", false},
    {"[::1]", false},
    {"[::ffff:127.0.0.1]:4457", false},
    {"[127.0.0.1]:4457", true},
    {"[localhost]:4457", true},
    {"[127.0.0.1]", false},  // brackets without a port do not split: taken whole
    // Ports: only the host is looked at, and a text that does not split is taken whole.
    {"127.0.0.1:4457:4457", false},
    {"127.0.0.1:http", true},
    {"localhost:+80", true},
    {"localhost:-1", true},
    // User information has no place in Host.
    {"user@127.0.0.1:4457", false},
    {"user:pw@localhost", false},
    {"127.0.0.1@evil.example", false},
    // Other spellings of the loopback address, and other loopback addresses.
    {"127.1", false},
    {"2130706433", false},
    {"0x7f.0.0.1", false},
    {"127.0.0.01", false},
    {"127.0.0.2:4457", false},
    // IDNA: full-width letters, an ideographic full stop, an A-label.
    {"\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd"
     "\x93\xef\xbd\x94:4457",
     false},
    {"localhost\xe3\x80\x82:4457", false},
    {"xn--localhost-2l7d:4457", false},
    // Other sites.
    {"", false},
    {"evil.example", false},
    {"localhost.evil.example:4457", false},
    {"127.0.0.1.nip.io:4457", false},
};

struct OriginForm {
  const char* before;  // then the Host's host and port, as sent
  const char* after;
  bool admitted;  // for a POST whose Host is admitted
};

inline constexpr OriginForm kOrigins[] = {
    {"http://", "", true},
    {"HTTP://", "", true},  // a scheme is case-insensitive
    {"Http://", "/", true},
    {"http://", "?x", true},
    {"http://", "#x", true},
    // Only the host part is compared: the scheme and user information are not.
    {"https://", "", true},
    {"ws://", "", true},
    {"//", "", true},
    {"http://user@", "", true},
    {"http://user:pw@", "", true},
    // Another host or port.
    {"http://", ".evil.example", false},
    {"http://", "@evil.example", false},
    {"http://", ":1", false},
    {"http://", ".", false},
    {"http://x", "", false},
    // No host at all.
    {"http:/", "", false},
    {"http:", "", false},
    {"", "", false},
};

inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace guard_detail

inline std::string checkGuard(Input in) {
  using namespace guard_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t hostPick = bytes.byte();
  const std::uint8_t originPick = bytes.byte();
  const bool referer = (bytes.byte() & 1) != 0;
  std::vector<std::string> lines = splitOn(bytes.rest(), '\n');
  while (lines.size() < 3) lines.emplace_back();

  static const char* const kPeers[] = {nullptr, "127.0.0.1", "::1", "::ffff:127.0.0.2"};
  static const char* const kMethods[] = {nullptr, "GET", "POST", "HEAD"};
  const unsigned peerPick = flags & 3;
  const unsigned methodPick = (flags >> 2) & 3;
  const std::string peer = kPeers[peerPick] ? kPeers[peerPick] : lines[0];
  const std::string method = kMethods[methodPick] ? kMethods[methodPick] : lines[1];

  constexpr std::size_t kHostCount = sizeof kHosts / sizeof kHosts[0];
  constexpr std::size_t kOriginCount = sizeof kOrigins / sizeof kOrigins[0];
  const bool tableHost = hostPick < kHostCount;
  const std::string host = tableHost ? kHosts[hostPick].value : lines[2];
  const OriginForm& origin = kOrigins[originPick % kOriginCount];
  std::string from = std::string(origin.before) + host + origin.after;
  if (referer) from += origin.after[0] == '\0' ? "/?msg=Saved." : "";

  WebRequest req;
  req.method = method;
  req.remoteAddr = peer;
  req.headers.emplace_back("Host", host);
  req.headers.emplace_back(referer ? "Referer" : "Origin", from);
  bool secondHost = false;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    std::string name = lines[i].substr(0, colon);
    // Only the table's Origin and Referer count: fields of the input with those names are left
    // out, where the first of each is what a reader takes.
    if (sameName(name, "Origin") || sameName(name, "Referer")) continue;
    if (sameName(name, "Host")) secondHost = true;
    req.headers.emplace_back(std::move(name),
                             colon == std::string::npos ? "" : lines[i].substr(colon + 1));
  }

  const bool got = sameMachine(req);
  std::string what = std::string(got ? "admitted" : "refused") + " peer " + show(peer) +
                     ", method " + show(method) + ", Host " + show(host) + ", " +
                     (referer ? "Referer " : "Origin ") + show(from);
  // A peer that is no address at all is refused, whatever else the request says.
  if (got && peerPick == 0) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, peer.c_str(), &v4) != 1 && inet_pton(AF_INET6, peer.c_str(), &v6) != 1) {
      return what;
    }
  }
  if (!tableHost) {
    // A Host outside the table: admitted only when it names this computer as the table's do,
    // bare or in the brackets that are dropped with a port.
    auto names = [&](std::string_view name) {
      return host.rfind(name, 0) == 0 || host.rfind("[" + std::string(name) + "]", 0) == 0;
    };
    if (got && !names("127.0.0.1") && !names("localhost")) return what;
    return "";
  }
  if (peerPick == 0 || methodPick == 0) return "";  // the peer and method tables above decide
  bool want = kHosts[hostPick].admitted && !secondHost;
  if (want && method != "GET") {
    if (!kHosts[hostPick].plain) return "";
    want = origin.admitted;
  }
  if (got != want) return what + (want ? ": the table admits it" : ": the table refuses it");
  return "";
}

}  // namespace belvane::fuzz
