// Claiming the settings address: parsing it the way the -listen flag documents, and a bound,
// listening socket that closes on exec.
#include "web/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/os.h"
#include "core/sys.h"
#include "web/handler.h"

namespace belvane {

// Gives the address as text without brackets or port; a family other than IPv4 and IPv6 gives an
// empty text and port 0.
std::string addressText(const sockaddr_storage& sa, int* portOut) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  std::string ip;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
    ip = buf;
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
    ip = buf;
  }
  if (portOut != nullptr) *portOut = port;
  return ip;
}

std::string SocketListener::LocalAddress() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Asking the socket shows the port the system picked when the address asked for 0. After close()
  // the descriptor is -1, the call fails and the text is empty.
  if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  int port = 0;
  std::string ip = addressText(sa, &port);
  if (sa.ss_family == AF_INET6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port);
}

void SocketListener::close() {
  // The exchange hands the descriptor to one caller, so a repeated or concurrent close() cannot
  // close a number the system has since given to something else.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<WebListener>> WebListener::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port;
  if (auto why = splitHostPort(address, host, port); !why.empty()) {
    return Error(prefix + "address " + address + ": " + why);
  }
  // getaddrinfo takes a numeric service modulo 65536, so 99999 would quietly become 34463.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long value = 0;
    // The value sticks at 65536 so that long digit strings cannot overflow: 99999 goes 9, 99, 999,
    // 9999, 65536 and is refused. A port with other characters is left for getaddrinfo to look up
    // as a service name.
    for (char c : port) value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
    if (value > 65535) return Error(prefix + "address " + port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A null host with AI_PASSIVE yields the wildcard address, and port 0 lets the system choose.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                          &hints, &found);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? systemText(errno) : ::gai_strerror(gai);
    return Error(prefix + "lookup " + address + ": " + why);
  }
  // A named host listens on its first IPv4 address; no host means every address, IPv6 and IPv4.
  const int preferred = host.empty() ? AF_INET6 : AF_INET;
  // The first result stands in when the preferred family is missing, as for "[::1]:8080", which
  // has no IPv4 address.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == preferred) {
      pick = ai;
      break;
    }
  }
  int fd = os::openSocket(pick->ai_family, pick->ai_socktype, pick->ai_protocol);
  if (fd < 0) {
    // Kept at once, as freeaddrinfo may change errno.
    int err = errno;
    ::freeaddrinfo(found);
    return Error(prefix + "socket: " + systemText(err));
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool anyV6 =
      pick->ai_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  if (anyV6) {
    // "::" takes IPv4 connections too, as mapped addresses.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  const char* step = "bind: ";
  int rc = ::bind(fd, pick->ai_addr, pick->ai_addrlen);
  if (rc == 0) {
    step = "listen: ";
    rc = ::listen(fd, SOMAXCONN);
  }
  // errno is read before freeaddrinfo and close can change it, and the list is freed no earlier
  // because pick points into it.
  int err = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    ::close(fd);
    return Error(prefix + step + systemText(err));
  }
  return std::unique_ptr<WebListener>(new SocketListener(fd));
}

}  // namespace belvane
