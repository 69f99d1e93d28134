// Shared by the publishing benchmarks: a namespace with livekit-server (the test rig), a recorded
// Ogg/Opus stream replayed at real-time pace by a stand-in ffmpeg, and a sniffer that timestamps
// our RTP packets as they leave.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/process.h"

#ifndef BELVANE_SOURCE_DIR
// This file lives in <source>/bench.
inline const std::string kBenchSourceDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
#define BELVANE_SOURCE_DIR kBenchSourceDir
#endif

#include "../tests/feeds/rtc_rig.h"

namespace belvane::bench {

using namespace std::chrono_literals;

inline std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A recording the way the capture makes it: 20 ms libopus frames, one Ogg page each. Silent for
// `silentS` seconds, then a 600 Hz tone.
inline Result<std::string> record(const std::string& dir, int silentS, int toneS) {
  std::string path = dir + "/recording.ogg";
  std::string expr = "if(gte(t\\," + std::to_string(silentS) + ")\\,0.5*sin(2*PI*600*t)\\,0)";
  auto r = runCollect(Scope::background().withTimeout(60s),
                      {"/usr/bin/ffmpeg",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(silentS + toneS),
                       "-c:a",
                       "libopus",
                       "-b:a",
                       "64k",
                       "-application",
                       "lowdelay",
                       "-frame_duration",
                       "20",
                       "-page_duration",
                       "20000",
                       "-flush_packets",
                       "1",
                       "-f",
                       "ogg",
                       path});
  if (!r) return r.error();
  if (!r->status.success()) return Error("ffmpeg: " + r->err);
  return path;
}

// A directory whose "ffmpeg" replays the recording; the replayer logs each page's time.
struct Replayer {
  std::string bin;
  std::string log;
  Replayer(const std::string& dir, const std::string& recording) {
    bin = dir + "/replay-bin";
    log = dir + "/replay.log";
    std::filesystem::create_directories(bin);
    std::filesystem::remove(bin + "/ffmpeg");
    std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/bench/ogg_replay.py",
                                    bin + "/ffmpeg");
    ::setenv("BELVANE_REPLAY_FILE", recording.c_str(), 1);
    ::setenv("BELVANE_REPLAY_LOG", log.c_str(), 1);
  }
  void clearLog() const { std::ofstream(log, std::ios::trunc); }
  // page index -> time (ns, wall clock) the page was complete on the pipe.
  std::vector<std::int64_t> pages() const {
    std::vector<std::int64_t> t;
    std::ifstream f(log);
    long long idx, gran, ns;
    while (f >> idx >> gran >> ns) {
      if (idx == static_cast<long long>(t.size())) t.push_back(ns);
    }
    return t;
  }
};

struct RtpSeen {
  std::uint32_t ssrc;
  std::uint32_t ts;
  std::uint16_t seq;
  std::int64_t ns;  // kernel timestamp of the packet leaving (wall clock)
};

// Captures our Opus RTP packets (to the server's media ports) with kernel timestamps.
class Sniffer {
 public:
  explicit Sniffer(const testsupport::NetNamespace& ns) {
    fd_ = ns.run(
        [] { return UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))); });
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int big = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { loop(); });
  }
  ~Sniffer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return fd_.valid(); }
  std::vector<RtpSeen> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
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
      ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
      // On the loopback each packet shows twice; the copy received is stamped as it is looped
      // back, within microseconds of leaving.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      // ICE may pick IPv6 link-local pairs as well as IPv4 ones.
      std::size_t off = 0;
      if (ntohs(from.sll_protocol) == ETH_P_IP) {
        auto* ip = reinterpret_cast<const iphdr*>(buf);
        if (n < 20 || ip->protocol != IPPROTO_UDP) continue;
        off = ip->ihl * 4u;
      } else if (ntohs(from.sll_protocol) == ETH_P_IPV6) {
        if (n < 48 || buf[6] != IPPROTO_UDP) continue;
        off = 40;
      } else {
        continue;
      }
      auto* udp = reinterpret_cast<const udphdr*>(buf + off);
      std::uint16_t dport = ntohs(udp->dest);
      if (dport < 50000 || dport > 50100) continue;
      const std::uint8_t* rtp = buf + off + 8;
      if (static_cast<std::size_t>(n) < off + 20 || (rtp[0] >> 6) != 2 || (rtp[1] & 0x7f) != 111)
        continue;
      std::int64_t ns = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
      }
      RtpSeen s;
      s.seq = static_cast<std::uint16_t>(rtp[2] << 8 | rtp[3]);
      s.ts = static_cast<std::uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
      s.ssrc = static_cast<std::uint32_t>(rtp[8]) << 24 | rtp[9] << 16 | rtp[10] << 8 | rtp[11];
      s.ns = ns;
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
  }

  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RtpSeen> seen_;
  std::thread thread_;
};

// Delay (ms) from each page complete on the pipe to its packet leaving, for one stream whose
// timestamps advance 960 per 20 ms page. The first packet seen carries page `first`.
// Packets that left before `since` (wall-clock ns) are skipped, after setting the timestamp base.
inline std::vector<double> pageToPacketMs(const std::vector<std::int64_t>& pages,
                                          const std::vector<RtpSeen>& rtp, std::uint32_t ssrc,
                                          long first = 0, std::int64_t since = 0) {
  std::vector<double> out;
  bool seen = false;
  std::uint32_t ts0 = 0;
  for (const auto& p : rtp) {
    if (p.ssrc != ssrc) continue;
    if (!seen) {
      ts0 = p.ts;
      seen = true;
    }
    long k = static_cast<long>((p.ts - ts0) / 960) + first;
    if (p.ns < since) continue;
    if (k >= 0 && k < static_cast<long>(pages.size()))
      out.push_back(static_cast<double>(p.ns - pages[k]) / 1e6);
  }
  return out;
}

// The page the first packet seen carries: the one that makes every packet leave after its page,
// soonest. A packet can't leave before its page exists; one page off shifts every delay by 20 ms.
inline std::optional<long> firstPage(const std::vector<std::int64_t>& pages,
                                     const std::vector<RtpSeen>& rtp, std::uint32_t ssrc,
                                     double* medianMs = nullptr) {
  std::optional<long> best;
  double bestMedian = 1e18;
  std::size_t n = 0;
  for (const auto& p : rtp) n += p.ssrc == ssrc;
  for (long first = 0; first < 100 && first < static_cast<long>(pages.size()); ++first) {
    auto d = pageToPacketMs(pages, rtp, ssrc, first);
    if (d.size() < n / 2 || d.empty() || percentile(d, 0) < -0.05) continue;
    double med = percentile(d, 50);
    if (med < bestMedian) {
      bestMedian = med;
      best = first;
    }
  }
  if (medianMs != nullptr) *medianMs = bestMedian;
  return best;
}

inline long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace belvane::bench
