// Every Opus RTP packet (payload type 111) inside a test's network namespace, with the kernel's
// timestamp of it, over IPv4 and IPv6: what the benchmarks and the busy-computer tests measure
// the road of a feed's packets by. Also the clear heads of the RTCP sent to the server.
//
//   testsupport::RtpSniffer sniff(ns, testsupport::RtpSniffer::Traffic::ToServer);
//   ASSERT_TRUE(sniff.ok());  // needs root (a packet socket)
//   ... auto seen = sniff.copy();
//
// The media server's side is told by its UDP media ports (50000-50100, the range of the
// configuration the program writes). One thread of its own reads the packet socket; it is woken
// every 100 ms to look at the stop flag and joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "support/netns.h"

namespace belvane::testsupport {

// One Opus RTP packet on the wire.
struct RtpPacket {
  bool toServer = false;  // to a media port of the server; else the server's to a listener
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::int64_t ns = 0;  // kernel timestamp, wall clock
  bool v6 = false;
};

// The clear head of one SRTCP packet sent to the server: the first packet of its compound.
struct RtcpHead {
  std::uint8_t type = 0;  // 200 sender report, 201 receiver report, ...
  std::uint32_t ssrc = 0;
};

class RtpSniffer {
 public:
  enum class Traffic {
    ToServer,         // only what is sent to the server (the feeds' own packets)
    ToAndFromServer,  // also what the server sends to its listeners
  };

  RtpSniffer(const NetNamespace& ns, Traffic traffic) : traffic_(traffic) {
    // Every protocol: ICE picks IPv6 link-local pairs for some feeds and IPv4 for others.
    fd_ = ns.run(
        [] { return UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL))); });
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int big = 16 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (fd_) thread_ = std::thread([this] { loop(); });
  }
  RtpSniffer(const RtpSniffer&) = delete;
  RtpSniffer& operator=(const RtpSniffer&) = delete;
  ~RtpSniffer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return fd_.valid(); }

  // The packets seen so far, kept.
  std::vector<RtpPacket> copy() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The packets seen so far, handed over: the next call starts afresh.
  std::vector<RtpPacket> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // The RTCP sent to the server so far, in order.
  std::vector<RtcpHead> rtcpToServer() {
    std::lock_guard lock(mu_);
    return rtcp_;
  }
  // The streams sent to the server, by SSRC, in the order they first showed.
  std::vector<std::uint32_t> streamsToServer() {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    for (const auto& p : seen_) {
      if (p.toServer && std::find(out.begin(), out.end(), p.ssrc) == out.end()) {
        out.push_back(p.ssrc);
      }
    }
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      std::uint8_t buf[2048];
      char control[256];
      sockaddr_ll from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
      // On the loopback each packet shows twice; the copy received is stamped as it is looped
      // back, within microseconds of leaving.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::size_t off = 0;
      if (ntohs(from.sll_protocol) == ETH_P_IP) {
        const auto* ip = reinterpret_cast<const iphdr*>(buf);
        if (n < 20 || ip->protocol != IPPROTO_UDP) continue;
        off = ip->ihl * 4u;
      } else if (ntohs(from.sll_protocol) == ETH_P_IPV6) {
        if (n < 48 || buf[6] != IPPROTO_UDP) continue;
        off = 40;
      } else {
        continue;
      }
      if (static_cast<std::size_t>(n) < off + 8 + 12) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(buf + off);
      const std::uint16_t dport = ntohs(udp->dest);
      const std::uint16_t sport = ntohs(udp->source);
      // A listener's own port may be in the range too: only one end may be the server's.
      const bool toServer = dport >= 50000 && dport <= 50100;
      const bool fromServer = sport >= 50000 && sport <= 50100;
      if (toServer == fromServer) continue;
      if (!toServer && traffic_ == Traffic::ToServer) continue;
      const std::uint8_t* rtp = buf + off + 8;
      if ((rtp[0] >> 6) == 2 && rtp[1] >= 200 && rtp[1] <= 204) {
        if (!toServer) continue;
        RtcpHead h;
        h.type = rtp[1];
        h.ssrc = static_cast<std::uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
        std::lock_guard lock(mu_);
        rtcp_.push_back(h);
        continue;
      }
      if ((rtp[0] >> 6) != 2 || (rtp[1] & 0x7f) != 111) continue;
      std::int64_t ns = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          ns = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
      }
      RtpPacket p;
      p.toServer = toServer;
      p.seq = static_cast<std::uint16_t>(rtp[2] << 8 | rtp[3]);
      p.ts = static_cast<std::uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
      p.ssrc = static_cast<std::uint32_t>(rtp[8]) << 24 | rtp[9] << 16 | rtp[10] << 8 | rtp[11];
      p.ns = ns;
      p.v6 = off == 40;
      std::lock_guard lock(mu_);
      seen_.push_back(p);
    }
  }

  const Traffic traffic_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RtpPacket> seen_;
  std::vector<RtcpHead> rtcp_;
  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace belvane::testsupport
