// (b) CPU and resident memory of the bridge per live feed at 1, 8 and 32 feeds, and late pages
// (a page whose packet leaves more than 20 ms after the page was complete on the pipe).
// Each feed's ffmpeg is a stand-in replaying a recorded stream at real-time pace; its own CPU
// is not the bridge's and is not counted (it runs in child processes).
//
//   bench_publish_load [seconds=20] [counts=1,8,32]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "feeds/publisher.h"
#include "publish_bench.h"

using namespace belvane;
using namespace belvane::bench;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<int> counts = {1, 8, 32};
  if (argc > 2) {
    counts.clear();
    std::stringstream ss(argv[2]);
    std::string item;
    while (std::getline(ss, item, ',')) counts.push_back(std::atoi(item.c_str()));
  }
  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  auto rec = record(m.dir(), 0, seconds + 30);
  if (!rec) {
    std::fprintf(stderr, "recording: %s\n", rec.error().message().c_str());
    return 1;
  }
  Replayer replay(m.dir(), *rec);
  std::string logDir = m.dir() + "/replay-logs";
  ::setenv("BELVANE_REPLAY_LOG", logDir.c_str(), 1);
  rig::PathFirst path(replay.bin);
  Sniffer sniff(m.ns());

  PublisherSources src;
  src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  auto publisher = NewPublisher(std::move(src));
  auto root = Scope::background().child();

  // Warm up once so that plugin loading is not counted as memory per feed.
  {
    FeedPlan p;
    p.Room = "warm";
    p.Label = "warm";
    p.DanteChannel = 1;
    p.Token = m.token("bridge", "warm");
    publisher->Apply(root, {p});
    std::this_thread::sleep_for(3s);
    publisher->Apply(root, {});
    publisher->Wait();
    std::this_thread::sleep_for(1s);
  }

  for (int n : counts) {
    std::filesystem::remove_all(logDir);
    std::filesystem::create_directories(logDir);
    sniff.take();
    long rss0 = rssKiB();
    std::vector<FeedPlan> plans;
    for (int i = 0; i < n; ++i) {
      FeedPlan p;
      p.Room = "load-" + std::to_string(i);
      p.Label = "Feed " + std::to_string(i);
      p.DanteChannel = 1 + i % 8;
      p.Token =
          m.token("bridge", p.Room, i % 2 == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
      plans.push_back(p);
    }
    publisher->Apply(root, plans);
    auto deadline = Clock::now() + 30s;
    int live = 0;
    while (Clock::now() < deadline) {
      live = 0;
      for (const auto& r : publisher->Status()) live += r.Live;
      if (live == n) break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(2s);
    // From here every feed is live: the steady state, apart from the others joining.
    const std::int64_t steadyFrom = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    long rss = rssKiB();
    publisher->Apply(root, {});
    publisher->Wait();

    // Pair each RTP stream with the replayer that fed it: the one whose pages all precede the
    // stream's packets by the least.
    auto logs = readLogs(logDir);
    auto rtp = sniff.take();
    std::map<std::uint32_t, std::vector<RtpSeen>> streams;
    for (const auto& p : rtp) streams[p.ssrc].push_back(p);
    std::set<std::size_t> used;
    std::vector<double> all;
    std::vector<double> allSteady;  // once every feed was live
    int matched = 0;
    for (auto& [ssrc, pkts] : streams) {
      std::size_t best = logs.size();
      long bestFirst = 0;
      double bestScore = 1e18;
      for (std::size_t l = 0; l < logs.size(); ++l) {
        if (used.count(l)) continue;
        double med = 0;
        auto first = firstPage(logs[l], pkts, ssrc, &med);
        if (first && med < bestScore) {
          bestScore = med;
          best = l;
          bestFirst = *first;
        }
      }
      if (best == logs.size()) {
        if (std::getenv("BENCH_DEBUG")) {
          for (std::size_t l = 0; l < logs.size(); ++l) {
            for (long f = 0; f < 4; ++f) {
              auto d = pageToPacketMs(logs[l], pkts, ssrc, f);
              std::fprintf(
                  stderr,
                  "ssrc %u log %zu (%zu pages) first %ld: n=%zu min %.3f med %.3f max %.3f\n", ssrc,
                  l, logs[l].size(), f, d.size(), percentile(d, 0), percentile(d, 50),
                  percentile(d, 100));
            }
          }
        }
        continue;
      }
      used.insert(best);
      ++matched;
      auto d = pageToPacketMs(logs[best], pkts, ssrc, bestFirst);
      auto steady = pageToPacketMs(logs[best], pkts, ssrc, bestFirst, steadyFrom);
      if (std::getenv("BENCH_DEBUG")) {
        int lateHere = 0;
        for (double x : d) lateHere += x > 20.0;
        std::fprintf(stderr,
                     "stream %u: %zu packets, %zu pages, p50 %.3f p99 %.3f max %.3f ms, late %d\n",
                     ssrc, pkts.size(), d.size(), percentile(d, 50), percentile(d, 99),
                     percentile(d, 100), lateHere);
      }
      all.insert(all.end(), d.begin(), d.end());
      allSteady.insert(allSteady.end(), steady.begin(), steady.end());
    }
    if (streams.empty()) std::fprintf(stderr, "no RTP seen (%zu packets)\n", rtp.size());
    int late = 0;
    for (double x : all) late += x > 20.0;
    int lateSteady = 0;
    for (double x : allSteady) lateSteady += x > 20.0;
    std::printf(
        "(b) %2d feeds (%d live): bridge CPU %.1f%% of a core = %.2f%% per feed; RSS +%.1f MiB = "
        "%.2f MiB per feed; "
        "pages matched %zu over %d/%zu streams, p50 %.3f ms p99 %.3f ms max %.3f ms, late %d\n",
        n, live, 100.0 * cpu / wall, 100.0 * cpu / wall / n, (rss - rss0) / 1024.0,
        (rss - rss0) / 1024.0 / n, all.size(), matched, streams.size(), percentile(all, 50),
        percentile(all, 99), percentile(all, 100), late);
    std::printf(
        "(b) %2d feeds, once all were live: %zu pages, p50 %.3f ms p99 %.3f ms max %.3f ms, late "
        "%d\n",
        n, allSteady.size(), percentile(allSteady, 50), percentile(allSteady, 99),
        percentile(allSteady, 100), lateSteady);
    std::fflush(stdout);
    std::this_thread::sleep_for(2s);
  }
  return 0;
}
