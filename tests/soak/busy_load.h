// A busy computer and the road of a feed's packets across it, shared by the busy-computer fault
// tests and the benchmark bench/busy_computer.cpp:
//
//   - BusyLoops: processes of normal priority that keep every core busy, as presentation and
//     streaming software do during a service;
//   - the packets' road itself: support/rtp_sniffer.h, both the bridge's to the media server
//     and the media server's to a listener;
//   - Heard: what a real subscriber (tests/node/subscriber.mjs --levels) heard, block by block;
//   - the analysis: breaks in what the listener hears, judged by level in short windows (the
//     decoder's concealment of a late packet shows as a dip), and for each break how late the
//     packets were where the sniffer saw them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/process.h"
#include "core/scope.h"
#include "rtc/rtc_rig.h"
#include "support/figures.h"
#include "support/netns.h"
#include "support/rtp_sniffer.h"

namespace belvane::busy {

using namespace std::chrono_literals;

using testsupport::percentile;
using testsupport::wallNs;

inline double loadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// Processes that only spin, of normal priority (nice 0), one per core by default. They are
// killed when this object goes; start it from a thread that outlives it.
class BusyLoops {
 public:
  explicit BusyLoops(int count = 2) {
    for (int i = 0; i < count; ++i) {
      Invocation inv;
      inv.argv = {"/bin/sh", "-c", "while :; do :; done"};
      auto p = Process::start(scope_, std::move(inv));
      if (p) procs_.push_back(std::move(*p));
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() { scope_.cancel(); }
  int running() const { return static_cast<int>(procs_.size()); }

 private:
  Scope scope_ = Scope::background().child();
  std::vector<std::unique_ptr<Process>> procs_;
};

// What the subscriber heard: the level of every 10 ms block and when it reached the listener's
// code (epoch ms), its 100 ms windows' dominant frequencies, and its summary.
struct Heard {
  std::vector<double> rms;
  std::vector<std::int64_t> atMs;
  std::vector<int> windowHz;  // per 100 ms window, from the start
  Json summary;
  std::string error;
};

// Runs tests/node/subscriber.mjs inside `ns` on `room` for `seconds` and collects what it heard.
inline Heard listen(const testsupport::NetNamespace& ns, const std::string& key,
                    const std::string& secret, const std::string& room, const std::string& track,
                    double seconds) {
  Heard h;
  Scope scope = Scope::background().child();
  // The listener stands for a phone, which does not share this computer's cores: it runs ahead
  // of the busy loops (as the program's own capture and send path do), so that what it hears is
  // the program's and the media server's doing, not its own wait for a core.
  auto p = rig::startSubscriber(ns, scope, key, secret, room, track, seconds,
                                {"--levels", "--timeout", "30"}, -11);
  if (!p) {
    h.error = p.error().message();
    return h;
  }
  // Read here rather than with rig::readJsonLines, to tell a line that does not parse.
  std::string buf;
  std::string bad;
  const auto deadline = Clock::now() + 90s + std::chrono::seconds(static_cast<int>(seconds));
  bool done = false;
  while (!done && Clock::now() < deadline) {
    pollfd pf{(*p)->stdoutFd(), POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read((*p)->stdoutFd(), chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); !done && nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto v = readFirstJson(line);
      if (!v.ok() || !v->is_object()) {
        if (bad.empty())
          bad = line.substr(0, 200) + ": " + (v.ok() ? "not an object" : v.error().message());
        continue;
      }
      const Json& j = *v;
      const std::string ev = j.value("event", "");
      if (ev == "levels") {
        for (const auto& x : j.value("rms", Json::array()))
          h.rms.push_back(x.is_number() ? x.get<double>() : 0);
        for (const auto& x : j.value("at", Json::array()))
          h.atMs.push_back(x.is_number() ? x.get<std::int64_t>() : 0);
      } else if (ev == "window") {
        h.windowHz.push_back(j.value("hz", 0));
      } else if (ev == "summary" || ev == "error") {
        if (ev == "error") h.error = j.value("message", "");
        h.summary = j;
        done = true;
      }
    }
  }
  scope.cancel();
  const ExitStatus st = (*p)->wait();
  if (h.error.empty() && h.summary.is_null()) {
    h.error = "the subscriber gave no summary (" + st.describe() + ", " +
              std::to_string(h.rms.size()) + " blocks read" +
              (bad.empty() ? "" : "; first unread line: " + bad) + ")";
  }
  return h;
}

// A stretch the listener heard too quietly: blocks [from, to) of Heard::rms.
struct Break {
  std::size_t from = 0;
  std::size_t to = 0;
  std::int64_t playedNs = 0;  // when its first block was played, on the wall clock
};

// The listener's figures over the blocks from `first` on (the warm-up left out).
struct Listening {
  double toneRms = 0;           // the typical level of a block
  std::vector<Break> breaks;    // runs of 100 ms windows below half the tone's level
  std::size_t quietBlocks = 0;  // 10 ms blocks below a quarter of it: silence heard
  std::size_t longestQuietBlocks = 0;
  int silentSeconds = 0;           // whole seconds (from the start of the stream) mostly silent
  int wrongToneWindows = 0;        // 100 ms windows whose dominant frequency is not the tone's
  double largestArrivalGapMs = 0;  // between frames reaching the listener's code
  double listenerLagMaxMs = 0;     // how far the listener's code fell behind the playout
  std::size_t blocks = 0;
};

// Played time of block b: the listener's audio is pulled at real-time pace, so the earliest
// arrival-minus-position over the stream is the playout's own clock.
inline std::int64_t playoutBaseMs(const Heard& h) {
  std::int64_t base = INT64_MAX;
  for (std::size_t b = 0; b < h.atMs.size(); ++b) {
    base = std::min<std::int64_t>(base, h.atMs[b] - static_cast<std::int64_t>(b) * 10);
  }
  return base == INT64_MAX ? 0 : base;
}

inline Listening judge(const Heard& h, std::size_t first, int toneHz) {
  Listening l;
  const std::size_t n = std::min(h.rms.size(), h.atMs.size());
  if (n <= first + 10) return l;
  l.blocks = n - first;
  std::vector<double> levels(h.rms.begin() + static_cast<long>(first),
                             h.rms.begin() + static_cast<long>(n));
  l.toneRms = percentile(levels, 50);
  const std::int64_t base = playoutBaseMs(h);
  // Sliding 100 ms windows in 10 ms steps: a dip that straddles two aligned windows still counts.
  std::optional<Break> open;
  for (std::size_t b = first; b + 10 <= n; ++b) {
    double sum = 0;
    for (std::size_t k = b; k < b + 10; ++k) sum += h.rms[k] * h.rms[k];
    const bool low = std::sqrt(sum / 10) < 0.5 * l.toneRms;
    if (low && !open) open = Break{b, b + 10, (base + static_cast<std::int64_t>(b) * 10) * 1000000};
    if (low && open) open->to = b + 10;
    if (!low && open) {
      l.breaks.push_back(*open);
      open.reset();
    }
  }
  if (open) l.breaks.push_back(*open);
  std::size_t run = 0;
  for (std::size_t b = first; b < n; ++b) {
    const bool quiet = h.rms[b] < 0.25 * l.toneRms;
    l.quietBlocks += quiet;
    run = quiet ? run + 1 : 0;
    l.longestQuietBlocks = std::max(l.longestQuietBlocks, run);
  }
  for (std::size_t s = (first + 99) / 100; (s + 1) * 100 <= n; ++s) {
    std::size_t quiet = 0;
    for (std::size_t b = s * 100; b < (s + 1) * 100; ++b) quiet += h.rms[b] < 0.25 * l.toneRms;
    l.silentSeconds += quiet >= 50;
  }
  for (std::size_t w = (first + 9) / 10; w < h.windowHz.size() && (w + 1) * 10 <= n; ++w) {
    l.wrongToneWindows += std::abs(h.windowHz[w] - toneHz) > 15;
  }
  for (std::size_t b = first + 1; b < n; ++b) {
    l.largestArrivalGapMs =
        std::max(l.largestArrivalGapMs, static_cast<double>(h.atMs[b] - h.atMs[b - 1]));
    l.listenerLagMaxMs =
        std::max(l.listenerLagMaxMs,
                 static_cast<double>(h.atMs[b] - (base + static_cast<std::int64_t>(b) * 10)));
  }
  return l;
}

// One stream's packets in order of their RTP timestamps, with how late each left: its due time
// is the stream's earliest leave-minus-media-time plus its media time.
struct Timeline {
  std::vector<std::int64_t> ns;     // when each packet was seen
  std::vector<std::int64_t> media;  // its media time (ns) from the stream's first packet
  std::vector<double> lateMs;
  double largestGapMs = 0;    // between consecutive packets seen
  double largestGapAtMs = 0;  // where it ended, after the stream's first packet
};

inline Timeline timeline(const std::vector<testsupport::RtpPacket>& wire, bool toServer,
                         std::uint32_t ssrc) {
  Timeline t;
  std::optional<std::uint32_t> ts0;
  std::int64_t base = INT64_MAX;
  std::int64_t last = 0;
  for (const auto& w : wire) {
    if (w.toServer != toServer || w.ssrc != ssrc) continue;
    if (!ts0) ts0 = w.ts;
    const auto media =
        static_cast<std::int64_t>(static_cast<std::int32_t>(w.ts - *ts0)) * 1000000 / 48;
    t.ns.push_back(w.ns);
    t.media.push_back(media);
    base = std::min(base, w.ns - media);
    if (last != 0 && static_cast<double>(w.ns - last) / 1e6 > t.largestGapMs) {
      t.largestGapMs = static_cast<double>(w.ns - last) / 1e6;
      t.largestGapAtMs = static_cast<double>(w.ns - t.ns.front()) / 1e6;
    }
    last = w.ns;
  }
  for (std::size_t i = 0; i < t.ns.size(); ++i) {
    t.lateMs.push_back(static_cast<double>(t.ns[i] - base - t.media[i]) / 1e6);
  }
  return t;
}

// The stream the server sends to the listener: the one with the most packets from the server.
inline std::optional<std::uint32_t> listenerStream(
    const std::vector<testsupport::RtpPacket>& wire) {
  std::map<std::uint32_t, int> count;
  for (const auto& w : wire) {
    if (!w.toServer) ++count[w.ssrc];
  }
  std::optional<std::uint32_t> best;
  int most = 0;
  for (const auto& [s, c] : count) {
    if (c > most) {
      most = c;
      best = s;
    }
  }
  return best;
}

// The time each packet of the listener's stream spent in the media server, in ms, matched to
// the bridge's stream by media time: the server shifts timestamps by a constant, found as the
// shift that puts the most server packets just after their bridge packet.
inline std::vector<std::pair<std::int64_t, double>> serverHop(const Timeline& in,
                                                              const Timeline& out) {
  std::vector<std::pair<std::int64_t, double>> hops;
  if (in.ns.empty() || out.ns.empty()) return hops;
  std::map<std::int64_t, std::int64_t> leftAt;  // media time -> when it left the bridge
  for (std::size_t i = 0; i < in.ns.size(); ++i) leftAt[in.media[i]] = in.ns[i];
  // Candidates: the shifts that pair the listener's first packet with bridge packets that left
  // up to 2 s before it.
  std::int64_t bestShift = 0;
  std::size_t bestCount = 0;
  for (std::size_t i = 0; i < in.ns.size(); ++i) {
    const std::int64_t d = out.ns[0] - in.ns[i];
    if (d < 0 || d > 2000000000) continue;
    const std::int64_t shift = in.media[i] - out.media[0];
    std::size_t good = 0;
    for (std::size_t k = 0; k < out.ns.size(); k += 25) {
      auto it = leftAt.find(out.media[k] + shift);
      // Within 10 ms: a shift one packet off lands 20 ms later.
      if (it != leftAt.end() && out.ns[k] >= it->second && out.ns[k] - it->second < 10000000)
        ++good;
    }
    if (good > bestCount) {
      bestCount = good;
      bestShift = shift;
    }
  }
  for (std::size_t k = 0; k < out.ns.size(); ++k) {
    auto it = leftAt.find(out.media[k] + bestShift);
    if (it != leftAt.end())
      hops.emplace_back(out.ns[k], static_cast<double>(out.ns[k] - it->second) / 1e6);
  }
  return hops;
}

inline double largest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The largest value of `late` among packets seen in [from, to) (wall-clock ns).
inline double lateWithin(const Timeline& t, std::int64_t from, std::int64_t to) {
  double worst = 0;
  for (std::size_t i = 0; i < t.ns.size(); ++i) {
    if (t.ns[i] >= from && t.ns[i] < to) worst = std::max(worst, t.lateMs[i]);
  }
  return worst;
}

inline std::string describeRoad(const Listening& l, const Timeline& bridge, const Timeline& server,
                                const std::vector<std::pair<std::int64_t, double>>& hops) {
  std::string out;
  char line[400];
  for (const auto& b : l.breaks) {
    // The packets played during a break left the bridge about a jitter buffer's depth before
    // it; look at the second before it and the break itself.
    const std::int64_t from = b.playedNs - 1000000000;
    const std::int64_t to = b.playedNs + static_cast<std::int64_t>(b.to - b.from) * 10000000;
    double hopWorst = 0;
    for (const auto& [at, ms] : hops) {
      if (at >= from && at < to) hopWorst = std::max(hopWorst, ms);
    }
    std::snprintf(line, sizeof line,
                  "break of %zu ms at block %zu: in the second before it, packets left the bridge "
                  "up to %.0f ms late, the media server up to %.0f ms late (held up to %.0f ms "
                  "there)\n",
                  (b.to - b.from) * 10, b.from, lateWithin(bridge, from, to),
                  lateWithin(server, from, to), hopWorst);
    out += line;
  }
  return out;
}

}  // namespace belvane::busy
