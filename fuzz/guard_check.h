// The settings server's guard (sameMachine) against its rule written out here: a loopback peer,
// exactly one Host naming 127.0.0.1 or localhost (with or without a port), and for anything but
// GET an Origin, or failing that a Referer, whose host part is that Host byte for byte.
//
// Input: two flag bytes, then lines: the peer address, the method, and "Name:value" headers.
//   flags bits 0-1  peer: the line as it is, 127.0.0.1, ::1, ::ffff:127.0.0.2
//   flags bits 2-3  method: the line as it is, GET, POST, HEAD
//   flags bits 4-5  a Host header first: none, 127.0.0.1:<port>, localhost:<port>, [::1]:<port>
//   flags bits 6-7  then: nothing, Origin http://<that host>, Referer http://<that host>/?msg=x,
//                   Origin null
//   port            the second byte, in decimal
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "core/url.h"
#include "web/handler.h"

namespace belvane::fuzz {

namespace guard_detail {

inline bool loopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

// Whether a Host value names this computer once a port (and brackets around the name) are
// dropped; a value that does not split into host and port counts whole.
inline bool namesThisComputer(std::string_view host) {
  if (host == "127.0.0.1" || host == "localhost") return true;
  for (std::string_view prefix : {"127.0.0.1:", "localhost:", "[127.0.0.1]:", "[localhost]:"}) {
    if (host.substr(0, prefix.size()) != prefix) continue;
    return host.substr(prefix.size()).find_first_of(":[]") == std::string_view::npos;
  }
  return false;
}

inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

inline bool admits(const std::string& peer, const std::string& method,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!loopback(peer)) return false;
  auto values = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (sameName(n, name)) out.push_back(v);
    }
    return out;
  };
  const auto hosts = values("Host");
  if (hosts.size() != 1 || !namesThisComputer(hosts[0])) return false;
  if (method == "GET") return true;
  const auto origins = values("Origin");
  std::string from = origins.empty() ? "" : origins[0];
  if (from.empty()) {
    const auto referers = values("Referer");
    from = referers.empty() ? "" : referers[0];
  }
  auto url = parseUrl(from);
  return url && url->host == hosts[0];
}

}  // namespace guard_detail

inline std::string checkGuard(Input in) {
  using namespace guard_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::string port = std::to_string(bytes.byte());
  const std::vector<std::string> lines = splitOn(bytes.rest(), '\n');

  static const char* const kPeers[] = {nullptr, "127.0.0.1", "::1", "::ffff:127.0.0.2"};
  static const char* const kMethods[] = {nullptr, "GET", "POST", "HEAD"};
  const std::string peer = kPeers[flags & 3] ? kPeers[flags & 3] : lines[0];
  const std::string method =
      kMethods[(flags >> 2) & 3] ? kMethods[(flags >> 2) & 3] : (lines.size() > 1 ? lines[1] : "");

  std::vector<std::pair<std::string, std::string>> headers;
  static const char* const kHosts[] = {nullptr, "127.0.0.1:", "localhost:", "[::1]:"};
  if (const char* h = kHosts[(flags >> 4) & 3]) {
    const std::string host = h + port;
    headers.emplace_back("Host", host);
    switch (flags >> 6) {
      case 1:
        headers.emplace_back("Origin", "http://" + host);
        break;
      case 2:
        headers.emplace_back("Referer", "http://" + host + "/?msg=Saved.");
        break;
      case 3:
        headers.emplace_back("Origin", "null");
        break;
    }
  }
  const bool onlyTemplate = lines.size() <= 2;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    headers.emplace_back(lines[i].substr(0, colon),
                         colon == std::string::npos ? "" : lines[i].substr(colon + 1));
  }

  WebRequest req;
  req.method = method;
  req.remoteAddr = peer;
  for (const auto& [n, v] : headers) req.headers.emplace_back(n, v);

  const bool got = sameMachine(req);
  const bool want = admits(peer, method, headers);
  if (got != want) {
    std::string what = "sameMachine gave " + std::string(got ? "true" : "false") + " for peer " +
                       show(peer) + ", method " + show(method);
    for (const auto& [n, v] : headers) what += ", " + show(n) + ": " + show(v);
    return what;
  }
  // The settings page's own forms, as a browser sends them from this computer.
  const unsigned host = (flags >> 4) & 3;
  const unsigned from = flags >> 6;
  if (onlyTemplate && (flags & 3) != 0 && (host == 1 || host == 2) && (from == 1 || from == 2) &&
      !got) {
    return "a form of the page itself was refused (" + method + " from " + peer + ")";
  }
  return "";
}

}  // namespace belvane::fuzz
