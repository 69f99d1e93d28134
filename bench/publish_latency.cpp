// (a) Delay the bridge adds: from an Ogg page complete on ffmpeg's pipe to its RTP packet leaving
//     the socket (p50, p99, late pages > 20 ms).
// (d) End to end: from the page where a tone starts being on the pipe to a real subscriber
//     hearing it (p50 over the runs).
// The publisher is the real one; ffmpeg is a stand-in replaying a recorded stream at real-time
// pace, so the figures are the bridge's and not the encoder's. Inside a namespace of its own.
//
//   bench_publish_latency [runs=5] [seconds per run=10]
#include <cstdio>
#include <cstdlib>

#include "feeds/publisher.h"
#include "publish_bench.h"

using namespace belvane;
using namespace belvane::bench;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int silentS = 3;  // the tone starts at page 150
  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  auto rec = record(m.dir(), silentS, seconds + 5);
  if (!rec) {
    std::fprintf(stderr, "recording: %s\n", rec.error().message().c_str());
    return 1;
  }
  Replayer replay(m.dir(), *rec);
  rig::PathFirst path(replay.bin);
  testsupport::RtpSniffer sniff(m.ns(), testsupport::RtpSniffer::Traffic::ToServer);
  if (!sniff.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::strerror(errno));
    return 1;
  }

  PublisherSources src;
  src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  auto publisher = NewPublisher(std::move(src));
  auto root = Scope::background().child();

  std::vector<double> delays;
  std::vector<double> endToEnd;
  int late = 0;
  for (int run = 0; run < runs; ++run) {
    replay.clearLog();
    sniff.take();
    FeedPlan plan;
    plan.Room = "bench";
    plan.Label = "Pulpit";
    plan.DanteChannel = 3;
    plan.Token =
        m.token("bridge", "bench", run % 2 == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
    publisher->Apply(root, {plan});
    auto deadline = Clock::now() + 10s;
    bool live = false;
    while (!live && Clock::now() < deadline) {
      for (const auto& r : publisher->Status()) live = live || r.Live;
      std::this_thread::sleep_for(1ms);
    }
    if (!live) {
      std::fprintf(stderr, "run %d: not live\n", run);
      return 1;
    }
    auto sub = m.subscriber(root, "bench", "Pulpit", silentS + 2, {"--onset"});
    std::int64_t onsetMs = 0;
    if (sub) {
      rig::readJsonLines((*sub)->stdoutFd(), Clock::now() + std::chrono::seconds(seconds + 20),
                         [&](const Json& j) {
                           auto ev = j.value("event", "");
                           if (ev == "onset") onsetMs = j.value("at", std::int64_t{0});
                           return ev != "summary" && ev != "error";
                         });
      (*sub)->wait();
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::max(0, seconds - silentS - 2)));
    publisher->Apply(root, {});
    publisher->Wait();
    auto pages = replay.pages();
    auto rtp = sniff.take();
    std::map<std::uint32_t, int> count;
    for (const auto& p : rtp) ++count[p.ssrc];
    std::uint32_t ssrc = 0;
    int most = 0;
    for (auto& [s, n] : count) {
      if (n > most) {
        most = n;
        ssrc = s;
      }
    }
    auto first = firstPage(pages, rtp, ssrc);
    auto d = first ? pageToPacketMs(pages, rtp, ssrc, *first) : std::vector<double>{};
    if (d.empty())
      std::fprintf(stderr, "run %d: %zu packets sniffed, subscriber %s\n", run, rtp.size(),
                   sub ? "ran" : sub.error().message().c_str());
    for (double x : d) late += x > 20.0;
    delays.insert(delays.end(), d.begin(), d.end());
    if (onsetMs > 0 && pages.size() > static_cast<std::size_t>(silentS * 50)) {
      double e2e = static_cast<double>(onsetMs) - static_cast<double>(pages[silentS * 50]) / 1e6;
      endToEnd.push_back(e2e);
    }
    std::printf("run %d: %zu pages, %zu packets matched, p50 %.3f ms, p99 %.3f ms, end to end %s\n",
                run, pages.size(), d.size(), percentile(d, 50), percentile(d, 99),
                endToEnd.size() == static_cast<std::size_t>(run + 1)
                    ? (std::to_string(endToEnd.back()) + " ms").c_str()
                    : "n/a");
  }
  std::printf(
      "\n(a) page on the pipe -> RTP packet leaving: n=%zu p50 %.3f ms p99 %.3f ms max %.3f ms, "
      "late (>20 ms) %d\n",
      delays.size(), percentile(delays, 50), percentile(delays, 99), percentile(delays, 100), late);
  std::printf(
      "(d) tone on the pipe -> heard by the subscriber: n=%zu p50 %.1f ms (min %.1f, max %.1f)\n",
      endToEnd.size(), percentile(endToEnd, 50), percentile(endToEnd, 0),
      percentile(endToEnd, 100));
  return 0;
}
