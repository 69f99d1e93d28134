// (b) Publishing cost, side by side in one run against one livekit-server: the bridge's publisher
// and LiveKit's own Go SDK publishing the same streams (bench/peer/publish, the way the LiveKit
// command-line client's --publish does), in two shapes: one process for all feeds, and one
// process per feed (as N command-line clients). For 1, 8 and 32 feeds each side publishes in rooms
// of its own; once every feed is verified live (the server lists each room's microphone track,
// and the sniffer sees one RTP stream per feed at 50 packets a second), the CPU and memory of its
// publishing processes are measured over `seconds`: the bridge's own process (this program run
// with --bridge-host), the peer's process(es); not the input replayers, not the server. The rate
// of every stream is checked again over the window; a side that fails either check prints no
// figure. Also, for every side, late pages: a page whose packet leaves more than 20 ms after the
// page was complete on the pipe, over every live feed's stream.
// The input of every feed on both sides is the same: a recorded Ogg/Opus stream replayed at
// real-time pace by bench/ogg_replay.py (the bridge runs it as its "ffmpeg", the peer as -input).
//
//   bench_publish_load [seconds=30] [counts=1,8,32] [rounds=1] [sides=bridge,peer-one-process,...]
// BELVANE_BENCH_ROUNDS sets the rounds when the arguments don't.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "publish_bench.h"

using namespace belvane;
using namespace belvane::bench;

namespace {

std::vector<std::vector<std::int64_t>> readLogs(const std::string& dir) {
  std::vector<std::vector<std::int64_t>> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::vector<std::int64_t> t;
    std::ifstream f(e.path());
    long long idx, gran, ns;
    while (f >> idx >> gran >> ns) {
      if (idx == static_cast<long long>(t.size())) t.push_back(ns);
    }
    if (!t.empty()) logs.push_back(std::move(t));
  }
  return logs;
}

// Page -> packet delays of every stream, each paired with the replayer that fed it: pairs are
// taken best first (the smallest median delay with no packet before its page), each stream and
// each replayer at most once.
struct Delays {
  std::vector<double> all;
  std::vector<double> steady;  // packets that left once every feed was live
  int matched = 0;
  int streams = 0;
  int overIpv6 = 0;  // of the matched streams
};

Delays pageDelays(const std::vector<std::vector<std::int64_t>>& logs,
                  const std::vector<RtpPacket>& rtp, std::int64_t steadyFrom) {
  std::map<std::uint32_t, std::vector<RtpPacket>> streams;
  for (const auto& p : rtp) streams[p.ssrc].push_back(p);
  struct Pair {
    double median;
    std::uint32_t ssrc;
    std::size_t log;
    long first;
  };
  std::vector<Pair> pairs;
  Delays d;
  for (const auto& [ssrc, pkts] : streams) {
    if (pkts.size() < 50) continue;  // a stray: not a feed's stream
    ++d.streams;
    for (std::size_t l = 0; l < logs.size(); ++l) {
      double med = 0;
      if (auto first = firstPage(logs[l], pkts, ssrc, &med))
        pairs.push_back({med, ssrc, l, *first});
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.median < b.median; });
  std::set<std::uint32_t> doneStreams;
  std::set<std::size_t> doneLogs;
  for (const auto& p : pairs) {
    if (doneStreams.count(p.ssrc) || doneLogs.count(p.log)) continue;
    doneStreams.insert(p.ssrc);
    doneLogs.insert(p.log);
    ++d.matched;
    const auto& pkts = streams[p.ssrc];
    d.overIpv6 += pkts.front().v6;
    auto all = pageToPacketMs(logs[p.log], pkts, p.ssrc, p.first);
    auto steady = pageToPacketMs(logs[p.log], pkts, p.ssrc, p.first, steadyFrom);
    d.all.insert(d.all.end(), all.begin(), all.end());
    d.steady.insert(d.steady.end(), steady.begin(), steady.end());
  }
  return d;
}

int countOver(const std::vector<double>& v, double limit) {
  int n = 0;
  for (double x : v) n += x > limit;
  return n;
}

enum class Side { Bridge, PeerOneProcess, PeerPerFeed };
constexpr Side kSides[] = {Side::Bridge, Side::PeerOneProcess, Side::PeerPerFeed};
constexpr int kSideCount = 3;

const char* sideName(Side s) {
  switch (s) {
    case Side::Bridge:
      return "bridge";
    case Side::PeerOneProcess:
      return "peer-one-process";
    case Side::PeerPerFeed:
      return "peer-process-per-feed";
  }
  return "";
}

struct Figures {
  bool verified = false;
  double cpuPerFeed = 0;  // % of one core
  double pssPerFeedMiB = 0;
  double rssPerFeedMiB = 0;
  double threadsPerFeed = 0;
};

// One side's publishing processes for one count of feeds.
class Publishers {
 public:
  virtual ~Publishers() = default;
  // Anything to do before the measured run starts (its packets and replays are not counted).
  virtual bool prepare() { return true; }
  virtual bool start(const std::vector<FeedPlan>& plans) = 0;
  virtual int waitLive(int n, Clock::duration within) = 0;
  virtual std::vector<pid_t> pids() const = 0;
  virtual void stop() = 0;
};

// A fresh bridge host for each count, as each peer process is fresh: no memory kept from the
// counts before. It is warmed up once, so that library start-up is not counted as memory per feed
// in the "added per feed" figure.
class BridgeSide : public Publishers {
 public:
  explicit BridgeSide(const rig::MediaServer& m) : m_(m) {}
  ~BridgeSide() override { stop(); }
  bool prepare() override {
    auto host = BridgeHost::Start(m_, Scope::background());
    if (!host) {
      std::fprintf(stderr, "bridge host: %s\n", host.error().message().c_str());
      return false;
    }
    host_ = std::move(*host);
    FeedPlan p;
    p.Room = "warm-" + std::to_string(host_->pid());
    p.Label = "warm";
    p.DanteChannel = 1;
    p.Token = m_.token("bridge", p.Room);
    host_->apply({p});
    host_->waitLive(1, 30s);
    std::this_thread::sleep_for(3s);
    host_->stop();
    std::this_thread::sleep_for(1s);
    idleRssKiB_ = procFigures({host_->pid()}).rssKiB;
    return true;
  }
  bool start(const std::vector<FeedPlan>& plans) override { return host_ && host_->apply(plans); }
  int waitLive(int n, Clock::duration within) override {
    return host_ ? host_->waitLive(n, within) : 0;
  }
  std::vector<pid_t> pids() const override {
    return host_ ? std::vector<pid_t>{host_->pid()} : std::vector<pid_t>{};
  }
  void stop() override {
    if (host_) host_->stop();
    host_.reset();
  }
  long idleRssKiB() const { return idleRssKiB_; }

 private:
  const rig::MediaServer& m_;
  std::unique_ptr<BridgeHost> host_;
  long idleRssKiB_ = 0;
};

// bench/peer/publish, one process for all feeds or one per feed; each reads its tokens from a
// file and runs the replayer as its feeds' input.
class PeerSide : public Publishers {
 public:
  PeerSide(const rig::MediaServer& m, std::string program, std::string input, bool perFeed)
      : m_(m), program_(std::move(program)), input_(std::move(input)), perFeed_(perFeed) {}
  ~PeerSide() override { stop(); }

  bool start(const std::vector<FeedPlan>& plans) override {
    std::vector<std::vector<std::string>> groups;
    for (const auto& p : plans) {
      if (perFeed_ || groups.empty()) groups.emplace_back();
      groups.back().push_back(p.Token);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::string file = m_.dir() + "/peer-tokens-" + std::to_string(g);
      {
        std::ofstream f(file, std::ios::trunc);
        for (const auto& t : groups[g]) f << t << "\n";
      }
      Invocation inv;
      inv.argv = {program_, "-url", "ws://127.0.0.1:7880", "-tokens", file, "-input", input_};
      inv.stdinMode = StdinMode::Pipe;
      inv.stdoutMode = StdoutMode::Pipe;
      inv.stderrMode = StderrMode::Inherit;
      auto p = m_.ns().start(*scope_, inv);
      if (!p) {
        std::fprintf(stderr, "peer: %s\n", p.error().message().c_str());
        return false;
      }
      procs_.push_back({std::move(*p), nullptr, static_cast<int>(groups[g].size()), 0});
      procs_.back().lines = std::make_unique<JsonLines>(procs_.back().proc->stdoutFd());
    }
    return true;
  }

  int waitLive(int, Clock::duration within) override {
    auto deadline = Clock::now() + within;
    int live = 0;
    for (auto& p : procs_) {
      while (p.live < p.feeds) {
        auto j = p.lines->next(deadline);
        if (!j) break;
        if (j->value("event", "") == "live") ++p.live;
        if (j->value("event", "") == "error") {
          std::fprintf(stderr, "peer: %s\n", j->dump().c_str());
          break;
        }
      }
      live += p.live;
    }
    return live;
  }

  std::vector<pid_t> pids() const override {
    std::vector<pid_t> out;
    for (const auto& p : procs_) out.push_back(p.proc->pid());
    return out;
  }

  // Closing stdin makes each leave its rooms and end; whatever is left after 10 s is killed.
  void stop() override {
    for (auto& p : procs_) p.proc->closeStdin();
    auto deadline = Clock::now() + 10s;
    for (auto& p : procs_) {
      while (Clock::now() < deadline && !ended(p.proc->pid())) std::this_thread::sleep_for(20ms);
    }
    scope_->cancel();
    for (auto& p : procs_) p.proc->wait();
    procs_.clear();
    scope_ = Scope::background().child();
  }

 private:
  static bool ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
  }
  struct Proc {
    std::unique_ptr<Process> proc;
    std::unique_ptr<JsonLines> lines;
    int feeds;
    int live;
  };
  const rig::MediaServer& m_;
  std::string program_;
  std::string input_;
  bool perFeed_;
  std::optional<Scope> scope_ = Scope::background().child();
  std::vector<Proc> procs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bridge-host") {
    return runBridgeHost();
  }
  std::signal(SIGPIPE, SIG_IGN);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<int> counts = {1, 8, 32};
  if (argc > 2) {
    counts.clear();
    std::stringstream ss(argv[2]);
    std::string item;
    while (std::getline(ss, item, ',')) counts.push_back(std::atoi(item.c_str()));
  }
  const char* roundsEnv = std::getenv("BELVANE_BENCH_ROUNDS");
  int rounds = std::max(1, std::atoi(argc > 3 ? argv[3] : roundsEnv ? roundsEnv : "1"));
  std::string sides = argc > 4 ? std::string(",") + argv[4] + "," : "";

  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  // Long enough for the slowest start, the checks and the window.
  auto rec = record(m.dir(), 0, seconds + 90);
  if (!rec) {
    std::fprintf(stderr, "recording: %s\n", rec.error().message().c_str());
    return 1;
  }
  Replayer replay(m.dir(), *rec);
  std::string logDir = m.dir() + "/replay-logs";
  ::setenv("BELVANE_REPLAY_LOG", logDir.c_str(), 1);
  rig::PathFirst path(replay.bin);
  testsupport::RtpSniffer sniff(m.ns(), testsupport::RtpSniffer::Traffic::ToServer);
  if (!sniff.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::strerror(errno));
    return 1;
  }
  std::string peer = peerProgram("peer-publish");
  if (peer.empty()) {
    std::printf("peer: not built (scripts/bench builds bench/peer into <build>/bench-peer)\n");
  }

  auto root = Scope::background().child();

  // figures[count][side] over the rounds
  std::map<int, std::map<Side, std::vector<Figures>>> figures;
  std::set<Side> ran;
  for (int round = 0; round < rounds; ++round) {
    for (int n : counts) {
      for (int k = 0; k < kSideCount; ++k) {
        // A different side first in each round, so that a drift in the machine's load does not
        // always fall on the same side.
        Side side = kSides[(k + round) % kSideCount];
        const char* name = sideName(side);
        const bool bridgeSide = side == Side::Bridge;
        if (!bridgeSide && peer.empty()) continue;
        const bool named =
            !sides.empty() && sides.find(std::string(",") + name + ",") != std::string::npos;
        if (!sides.empty() && !named) continue;
        ran.insert(side);
        std::unique_ptr<Publishers> pub;
        BridgeSide* bridge = nullptr;
        if (bridgeSide) {
          pub = std::make_unique<BridgeSide>(m);
          bridge = static_cast<BridgeSide*>(pub.get());
        } else {
          pub = std::make_unique<PeerSide>(m, peer, replay.bin + "/ffmpeg",
                                           side == Side::PeerPerFeed);
        }
        bool prepared = pub->prepare();
        std::filesystem::remove_all(logDir);
        std::filesystem::create_directories(logDir);
        std::vector<FeedPlan> plans;
        std::vector<std::string> rooms;
        for (int i = 0; i < n; ++i) {
          FeedPlan p;
          p.Room = std::string(name) + "-" + std::to_string(n) + "-" + std::to_string(round) + "-" +
                   std::to_string(i);
          p.Label = "Feed " + std::to_string(i);
          p.DanteChannel = 1 + i % 8;
          p.Token = m.token(std::string(name) + "-" + std::to_string(i), p.Room,
                            i % 2 == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
          plans.push_back(p);
          rooms.push_back(p.Room);
        }
        sniff.take();
        Figures fig;
        int live = prepared && pub->start(plans) ? pub->waitLive(n, 60s) : 0;
        // Live: the server lists every track and every stream keeps 50 packets a second, checked
        // over 3 s, at most 20 s after the side said it was live.
        std::this_thread::sleep_for(3s);
        Liveness before = waitLive(m, sniff, rooms, 20s);
        std::int64_t from = wallNs();
        auto f0 = procFigures(pub->pids());
        double busy0 = machineBusyS();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto f1 = procFigures(pub->pids());
        double busy1 = machineBusyS();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::int64_t to = wallNs();
        Liveness during = liveness(m, rooms, sniff.copy(), from, to);
        const int processes = static_cast<int>(pub->pids().size());
        pub->stop();
        std::this_thread::sleep_for(500ms);
        auto delays = pageDelays(readLogs(logDir), sniff.take(), from);

        // Every publishing process was read at both ends of the window.
        fig.verified = live == n && before.ok(n) && during.ok(n) && processes > 0 &&
                       f0.processes == processes && f1.processes == processes;
        fig.cpuPerFeed = 100.0 * (f1.cpuS - f0.cpuS) / wall / n;
        fig.pssPerFeedMiB = f1.pssKiB / 1024.0 / n;
        fig.rssPerFeedMiB = f1.rssKiB / 1024.0 / n;
        fig.threadsPerFeed = static_cast<double>(f1.threads) / n;
        std::printf(
            "round %d, %2d feeds, %-21s live %d/%d; at the start: %s; over the window: %s\n", round,
            n, name, live, n, before.describe(n).c_str(), during.describe(n).c_str());
        if (!fig.verified) {
          std::printf("round %d, %2d feeds, %-21s NOT VERIFIED LIVE: no figure\n", round, n, name);
        } else {
          std::printf(
              "round %d, %2d feeds, %-21s CPU %.2f%% of a core per feed (%.1f%% in all); PSS %.2f "
              "MiB per feed (RSS %.2f); %.1f threads per feed (%d in all); machine busy %.0f%% "
              "of one core over the window\n",
              round, n, name, fig.cpuPerFeed, fig.cpuPerFeed * n, fig.pssPerFeedMiB,
              fig.rssPerFeedMiB, fig.threadsPerFeed, f1.threads, 100.0 * (busy1 - busy0) / wall);
          figures[n][side].push_back(fig);
        }
        std::printf(
            "round %d, %2d feeds, %-21s page -> packet: %d streams matched of %d seen, %d live "
            "feeds (%d over IPv6); p50 %.3f ms p99 %.3f ms max %.3f ms, late %d of %zu; once all "
            "were live: p99 %.3f ms max %.3f ms, late %d of %zu\n",
            round, n, name, delays.matched, delays.streams, live, delays.overIpv6,
            percentile(delays.all, 50), percentile(delays.all, 99), percentile(delays.all, 100),
            countOver(delays.all, 20), delays.all.size(), percentile(delays.steady, 99),
            percentile(delays.steady, 100), countOver(delays.steady, 20), delays.steady.size());
        if (side == Side::Bridge && bridge != nullptr && fig.verified) {
          // The publishing issue's figures, in their old form.
          std::printf(
              "(b) %2d feeds (%d live): bridge CPU %.1f%% of a core = %.2f%% per feed; RSS +%.1f "
              "MiB = %.2f MiB per feed; pages matched %zu over %d/%d streams, p50 %.3f ms p99 "
              "%.3f ms max %.3f ms, late %d\n",
              n, live, fig.cpuPerFeed * n, fig.cpuPerFeed,
              (f1.rssKiB - bridge->idleRssKiB()) / 1024.0,
              (f1.rssKiB - bridge->idleRssKiB()) / 1024.0 / n, delays.all.size(), delays.matched,
              live, percentile(delays.all, 50), percentile(delays.all, 99),
              percentile(delays.all, 100), countOver(delays.all, 20));
          std::printf(
              "(b) %2d feeds, once all were live: %zu pages, p50 %.3f ms p99 %.3f ms max %.3f "
              "ms, late %d\n",
              n, delays.steady.size(), percentile(delays.steady, 50), percentile(delays.steady, 99),
              percentile(delays.steady, 100), countOver(delays.steady, 20));
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(2s);
      }
    }
  }

  // Medians over the rounds of the verified figures; a ratio only where both sides have one.
  std::printf(
      "\nside by side, medians over %d round(s) of %d s (CPU in %% of one core per feed, "
      "memory PSS in MiB per feed):\n",
      rounds, seconds);
  auto median = [](const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(f.*field);
    return percentile(x, 50);
  };
  for (int n : counts) {
    std::map<Side, Figures> med;
    for (Side side : kSides) {
      if (!ran.count(side)) continue;
      const auto& v = figures[n][side];
      if (v.empty()) {
        std::printf("side %2d feeds %-21s not verified live in any round: no figure\n", n,
                    sideName(side));
        continue;
      }
      Figures f;
      f.cpuPerFeed = median(v, &Figures::cpuPerFeed);
      f.pssPerFeedMiB = median(v, &Figures::pssPerFeedMiB);
      f.rssPerFeedMiB = median(v, &Figures::rssPerFeedMiB);
      f.threadsPerFeed = median(v, &Figures::threadsPerFeed);
      med[side] = f;
      std::printf(
          "side %2d feeds %-21s CPU %.2f%% PSS %.2f MiB RSS %.2f MiB threads %.1f per "
          "feed (%zu rounds)\n",
          n, sideName(side), f.cpuPerFeed, f.pssPerFeedMiB, f.rssPerFeedMiB, f.threadsPerFeed,
          v.size());
    }
    const Side ours = Side::Bridge;
    for (Side peerSide : {Side::PeerOneProcess, Side::PeerPerFeed}) {
      if (!med.count(ours) || !med.count(peerSide)) continue;
      // PSS splits shared pages among every process on the machine that maps them (other
      // programs' too), RSS counts them in full for each: both are shown.
      std::printf("ratio %2d feeds %s / %-21s CPU %.2f PSS %.2f RSS %.2f threads %.2f\n", n,
                  sideName(ours), sideName(peerSide),
                  med[ours].cpuPerFeed / med[peerSide].cpuPerFeed,
                  med[ours].pssPerFeedMiB / med[peerSide].pssPerFeedMiB,
                  med[ours].rssPerFeedMiB / med[peerSide].rssPerFeedMiB,
                  med[ours].threadsPerFeed / med[peerSide].threadsPerFeed);
    }
  }
  return 0;
}
