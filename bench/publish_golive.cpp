// (c) Time from a plan arriving (Apply) to the feed's row showing live: joined, track published,
// media connection up. Both kinds of token, against livekit-server in a namespace of its own.
// First the first feed of each of `fresh` fresh processes (the bridge host of publish_bench.h,
// timed from the plan written to its stdin once it is ready, to its answer that the feed is live),
// which carries whatever a process does once, on its first join; then `runs` feeds one after
// another in this process, whose run 0 is this process's first.
//
//   bench_publish_golive [runs=20] [fresh=5]
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "feeds/publisher.h"
#include "publish_bench.h"

using namespace belvane;
using namespace belvane::bench;

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bridge-host") return runBridgeHost();
  std::signal(SIGPIPE, SIG_IGN);
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  int fresh = argc > 2 ? std::atoi(argv[2]) : 5;
  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  rig::PathFirst path(m.binDir());
  PublisherSources src;
  src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  auto publisher = NewPublisher(std::move(src));
  auto root = Scope::background().child();

  std::vector<double> firsts;
  for (int i = 0; i < fresh; ++i) {
    auto host = BridgeHost::Start(m, root);
    if (!host || !(*host)->waitReady(30s)) {
      std::fprintf(stderr, "fresh process %d: the bridge host didn't start\n", i);
      return 1;
    }
    FeedPlan plan;
    plan.Room = "golive-fresh-" + std::to_string(i);
    plan.Label = "Pulpit";
    plan.DanteChannel = 3;
    plan.Token =
        m.token("bridge", plan.Room, i % 2 == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
    auto start = Clock::now();
    (*host)->apply({plan});
    int live = (*host)->waitLive(1, 10s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (live != 1) {
      std::fprintf(stderr, "fresh process %d: not live after 10 s\n", i);
      return 1;
    }
    std::fprintf(stderr, "fresh process %d: first feed %.1f ms\n", i, ms);
    firsts.push_back(ms);
    (*host)->stop();
  }
  if (!firsts.empty()) {
    std::printf("(c) Apply -> live, first feed of a fresh process: n=%zu p50 %.1f ms max %.1f ms\n",
                firsts.size(), percentile(firsts, 50), percentile(firsts, 100));
  }

  std::vector<double> byKind[2];
  for (int run = 0; run < runs; ++run) {
    int kind = run % 2;
    FeedPlan plan;
    plan.Room = "golive";
    plan.Label = "Pulpit";
    plan.DanteChannel = 3;
    plan.Token =
        m.token("bridge", "golive", kind == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
    auto start = Clock::now();
    publisher->Apply(root, {plan});
    bool live = false;
    while (!live && Clock::now() - start < 10s) {
      for (const auto& r : publisher->Status()) live = live || r.Live;
      if (!live) std::this_thread::sleep_for(200us);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!live) {
      std::fprintf(stderr, "run %d: not live after 10 s\n", run);
      return 1;
    }
    std::fprintf(stderr, "run %d (%s): %.1f ms\n", run,
                 kind == 0 ? "canSubscribe false" : "canSubscribe omitted", ms);
    if (run == 0) std::printf("(c) Apply -> live, first feed of this process: %.1f ms\n", ms);
    byKind[kind].push_back(ms);
    std::this_thread::sleep_for(500ms);
    publisher->Apply(root, {});
    publisher->Wait();
    std::this_thread::sleep_for(300ms);
  }
  const char* names[2] = {"canSubscribe false  ", "canSubscribe omitted"};
  std::vector<double> all;
  for (int k = 0; k < 2; ++k) {
    all.insert(all.end(), byKind[k].begin(), byKind[k].end());
    std::printf("(c) Apply -> live, %s: n=%zu p50 %.1f ms p90 %.1f ms max %.1f ms\n", names[k],
                byKind[k].size(), percentile(byKind[k], 50), percentile(byKind[k], 90),
                percentile(byKind[k], 100));
  }
  std::printf("(c) Apply -> live, all: n=%zu p50 %.1f ms max %.1f ms\n", all.size(),
              percentile(all, 50), percentile(all, 100));
  return 0;
}
