// A busy computer: the bridge's publisher with 8 live feeds from the ffmpeg stand-in, a real
// subscriber on one of them, and the road of that feed's packets timed at every hop, first on a
// computer left as it is (the baseline) and then with two busy processes of normal priority
// keeping both cores loaded, as presentation and streaming software do during a service.
//
// The road of one packet, each hop timed:
//   page due        the stand-in's source runs at real-time pace: page k is due 20 ms after k-1
//   (capture)       the page in the bridge's hands: ffmpeg, the pipe and our reading thread
//   (write)         handed to the track (WriteSample returned)
//   (send)          the RTP packet leaving the bridge's socket (kernel timestamp)
//   (media server)  the packet leaving the media server for the listener (kernel timestamp)
//   (listener)      what the listener hears, by level in 10 ms blocks: a late packet is
//                   concealed and shows as a dip; a break is a 100 ms window below half the
//                   tone's level
// Beside it, the time the send path's threads and the other processes spent waiting for a core.
//
//   bench_busy_computer [busy seconds=180] [baseline seconds=30] [warm-up seconds=15] [rtkit]
//
// With "rtkit", a desktop's rtkit (tests/support/rtkit_standin.py on a bus of its own) grants
// what the program asks, as on a desktop; without it, nothing is granted, as for a user whose
// computer offers neither rtkit nor raised limits.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "feeds/audio.h"
#include "feeds/publisher.h"
#include "platform/priority.h"
#include "publish_bench.h"
#include "soak/busy_load.h"
#include "support/rtkit_rig.h"

using namespace belvane;
using namespace std::chrono_literals;

namespace {

constexpr int kFeeds = 8;
constexpr int kListened = 3;  // channel 3: 600 Hz
constexpr int kToneHz = 600;

// When each packet of the listened feed reached the sink and when the write returned.
struct Stamps {
  std::mutex mu;
  std::vector<std::int64_t> in, out;
  std::atomic<int> captures{0};
  std::atomic<pid_t> tid{0};
};

// Cumulative time the tasks of `pid` (or the one task `tid`) spent waiting for a core, in ns.
std::int64_t runQueueWaitNs(pid_t pid, pid_t tid = 0) {
  auto readOne = [](const std::string& path) -> std::int64_t {
    std::ifstream f(path);
    long long run = 0, wait = 0;
    return (f >> run >> wait) ? wait : 0;
  };
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (tid != 0) return readOne(base + "/" + std::to_string(tid) + "/schedstat");
  std::int64_t sum = 0;
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') sum += readOne(base + "/" + e->d_name + "/schedstat");
    }
    ::closedir(d);
  }
  return sum;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// This process's children whose name is `comm` and whose command line holds `needle`.
std::vector<pid_t> processes(const std::string& comm, const std::string& needle = "") {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string c = readAll("/proc/" + name + "/comm");
      while (!c.empty() && c.back() == '\n') c.pop_back();
      if (c != comm) continue;
      std::string cmd = readAll("/proc/" + name + "/cmdline");
      if (!needle.empty() && cmd.find(needle) == std::string::npos) continue;
      const std::string stat = readAll("/proc/" + name + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || std::atol(stat.c_str() + close + 4) != ::getpid()) continue;
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(d);
  }
  return out;
}

// A thread of this process by its name, or 0.
pid_t ownThread(const std::string& name) {
  pid_t found = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string c = readAll(std::string("/proc/self/task/") + e->d_name + "/comm");
      while (!c.empty() && c.back() == '\n') c.pop_back();
      if (c == name) found = static_cast<pid_t>(std::atol(e->d_name));
    }
    ::closedir(d);
  }
  return found;
}

// Samples the run-queue wait of a few named parties every 100 ms: each one's worst 100 ms.
class WaitSampler {
 public:
  struct Party {
    std::string name;
    pid_t pid = 0;
    pid_t tid = 0;  // one thread of pid, or 0 for all of its threads
  };
  explicit WaitSampler(std::vector<Party> parties) : parties_(std::move(parties)) {
    worst_.assign(parties_.size(), 0);
    worstOf_.assign(parties_.size(), 0);
    total_.assign(parties_.size(), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~WaitSampler() { stop(); }
  void stop() {
    scope_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  void print(double seconds) const {
    for (std::size_t i = 0; i < parties_.size(); ++i) {
      std::printf("  waited for a core: %-38s %6.1f ms a second; worst: %6.1f ms in %4.0f ms\n",
                  parties_[i].name.c_str(), total_[i] / 1e6 / seconds, worst_[i] / 1e6,
                  worstOf_[i] / 1e6);
    }
  }

 private:
  void loop() {
    std::vector<std::int64_t> last(parties_.size(), -1);
    std::int64_t lastAt = 0;
    do {
      const std::int64_t at = busy::wallNs();
      for (std::size_t i = 0; i < parties_.size(); ++i) {
        const std::int64_t now = runQueueWaitNs(parties_[i].pid, parties_[i].tid);
        if (last[i] >= 0 && now >= last[i]) {
          if (now - last[i] > worst_[i]) {
            worst_[i] = now - last[i];
            worstOf_[i] = at - lastAt;
          }
          total_[i] += now - last[i];
        }
        last[i] = now;
      }
      lastAt = at;
    } while (scope_.sleepFor(100ms));
  }
  std::vector<Party> parties_;
  std::vector<std::int64_t> worst_, worstOf_, total_;
  Scope scope_ = Scope::background().child();
  std::thread thread_;
};

// How a thread is scheduled: "real time 5", "nice -11", "nice 0".
std::string schedOf(pid_t tid) {
  if (tid <= 0) return "(not found)";
  const int policy = ::sched_getscheduler(tid);
  if (policy < 0) return "(gone)";
  if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_RR ||
      (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
    sched_param p{};
    ::sched_getparam(tid, &p);
    return "real time " + std::to_string(p.sched_priority);
  }
  errno = 0;
  return "nice " + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)));
}

// What the program does for its media server (a child started at a raised nice level where the
// limits allow, its threads raised through rtkit where a desktop offers it), done here for the
// rig's server.
void raiseLikeTheProgram(pid_t pid) {
  if (raiseChildThreads(pid) > 0) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return;
  const int lowest = 20 - static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 40));
  if (lowest >= 0) return;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.')
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atol(e->d_name)), std::max(lowest, -11));
    }
    ::closedir(d);
  }
}

struct Hop {
  const char* name;
  std::vector<double> ms;
};

void printHop(const Hop& h) {
  int late = 0;
  for (double x : h.ms) late += x > 40;
  std::printf("  %-46s p50 %7.2f ms  p99 %7.2f ms  max %7.1f ms  over 40 ms: %d of %zu\n", h.name,
              bench::percentile(h.ms, 50), bench::percentile(h.ms, 99),
              bench::percentile(h.ms, 100), late, h.ms.size());
}

// One listening: the subscriber on the listened feed for `seconds` after `warmupS`, the road of
// the packets it heard, and the parties' waits for a core.
void measure(const char* phase, const rig::MediaServer& m, testsupport::RtpSniffer& sniff,
             std::uint32_t ssrc, Stamps& stamps, pid_t mediaServer, int warmupS, int seconds) {
  std::vector<WaitSampler::Party> parties;
  parties.push_back({"the listened feed's capture thread", ::getpid(), stamps.tid.load()});
  if (pid_t t = ownThread("appsrc0:src"))
    parties.push_back({"its appsrc thread (the send)", ::getpid(), t});
  parties.push_back({"the whole bridge (this process)", ::getpid(), 0});
  parties.push_back({"livekit-server", mediaServer, 0});
  for (pid_t p : processes("ffmpeg", "c0=c" + std::to_string(kListened - 1)))
    parties.push_back({"the listened feed's ffmpeg", p, 0});

  const int capturesBefore = stamps.captures.load();
  std::optional<WaitSampler> sampler;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::seconds(warmupS + 5));
    auto subs = processes("node", "subscriber.mjs");
    if (!subs.empty()) parties.push_back({"the listener (node)", subs.front(), 0});
    sampler.emplace(parties);
  });
  busy::Heard heard = busy::listen(m.ns(), rig::MediaServer::kKey, rig::MediaServer::kSecret,
                                   "room3", "Feed 3", warmupS + seconds);
  later.join();
  if (sampler) sampler->stop();
  const double load = busy::loadAverage();
  if (!heard.error.empty()) {
    std::printf("%s: the subscriber failed: %s\n", phase, heard.error.c_str());
    return;
  }
  const std::size_t first = static_cast<std::size_t>(warmupS) * 100;
  busy::Listening l = busy::judge(heard, first, kToneHz);
  const std::int64_t playBase = busy::playoutBaseMs(heard);
  const std::int64_t fromNs = (playBase + static_cast<std::int64_t>(first) * 10) * 1000000;

  // The road of the listened feed, from the bridge's stamps and the wire.
  auto wire = sniff.copy();
  std::vector<std::int64_t> in, out;
  {
    std::lock_guard lock(stamps.mu);
    in = stamps.in;
    out = stamps.out;
  }
  busy::Timeline sent = busy::timeline(wire, true, ssrc);
  auto listenerSsrc = busy::listenerStream(wire);
  busy::Timeline forwarded =
      listenerSsrc ? busy::timeline(wire, false, *listenerSsrc) : busy::Timeline{};
  auto hops = busy::serverHop(sent, forwarded);

  std::int64_t captureBase = INT64_MAX;
  for (std::size_t k = 0; k < in.size(); ++k)
    captureBase =
        std::min<std::int64_t>(captureBase, in[k] - static_cast<std::int64_t>(k) * 20000000);
  Hop capture{"capture: page due -> in the bridge's hands", {}};
  Hop write{"write: -> handed to the track", {}};
  Hop send{"send: -> RTP packet leaving the bridge", {}};
  Hop server{"media server: -> leaving it for the listener", {}};
  Hop dueToServer{"whole road: page due -> leaving the media server", {}};
  // The wire's packet k is the capture's packet k: no packet is dropped once the track is
  // published, and the stream's first packet is the capture's first.
  for (std::size_t k = 0; k < sent.ns.size(); ++k) {
    if (sent.ns[k] < fromNs) continue;
    const auto idx = static_cast<std::size_t>(sent.media[k] / 20000000);
    if (idx >= in.size() || idx >= out.size()) continue;
    capture.ms.push_back(
        static_cast<double>(in[idx] - captureBase - static_cast<std::int64_t>(idx) * 20000000) /
        1e6);
    write.ms.push_back(static_cast<double>(out[idx] - in[idx]) / 1e6);
    send.ms.push_back(static_cast<double>(sent.ns[k] - out[idx]) / 1e6);
  }
  for (const auto& [at, ms] : hops) {
    if (at < fromNs) continue;
    server.ms.push_back(ms);
  }
  for (std::size_t k = 0; k < forwarded.ns.size(); ++k) {
    if (forwarded.ns[k] < fromNs) continue;
    dueToServer.ms.push_back(forwarded.lateMs[k]);
  }

  std::printf(
      "\n%s (load average %.1f): %zu s heard after %d s of warm-up, %zu packets of the "
      "feed on the wire\n",
      phase, load, l.blocks / 100, warmupS, sent.ns.size());
  std::printf("  breaks heard (100 ms windows below half the tone's level): %zu\n",
              l.breaks.size());
  std::printf(
      "  silence heard: %zu ms in all, longest %zu ms, silent seconds %d, seconds of the "
      "wrong tone %.1f\n",
      l.quietBlocks * 10, l.longestQuietBlocks * 10, l.silentSeconds, l.wrongToneWindows / 10.0);
  std::printf(
      "  largest gap: between frames reaching the listener's code %.0f ms (its code fell "
      "up to %.0f ms behind the playout); on the wire, from the bridge %.0f ms, from the "
      "media server %.0f ms\n",
      l.largestArrivalGapMs, l.listenerLagMaxMs, sent.largestGapMs, forwarded.largestGapMs);
  std::printf("  the road of the feed's packets, hop by hop:\n");
  for (const Hop* h : {&capture, &write, &send, &server, &dueToServer}) printHop(*h);
  if (stamps.captures.load() != capturesBefore)
    std::printf("  the listened feed's capture started again during the listening\n");
  std::fputs(busy::describeRoad(l, sent, forwarded, hops).c_str(), stdout);
  if (sampler) sampler->print(static_cast<double>(seconds));
  std::printf(
      "%s: breaks %zu, silent %zu ms, longest silence %zu ms, largest gap heard %.0f ms, "
      "packets over 40 ms late leaving the media server %d\n",
      phase, l.breaks.size(), l.quietBlocks * 10, l.longestQuietBlocks * 10, l.largestArrivalGapMs,
      static_cast<int>(std::count_if(dueToServer.ms.begin(), dueToServer.ms.end(),
                                     [](double x) { return x > 40; })));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int busyS = argc > 1 ? std::atoi(argv[1]) : 180;
  const int quietS = argc > 2 ? std::atoi(argv[2]) : 30;
  const int warmupS = argc > 3 ? std::atoi(argv[3]) : 15;
  const bool withRtkit = argc > 4 && std::string(argv[4]) == "rtkit";
  std::unique_ptr<testsupport::RtkitRig> rtkit;
  if (withRtkit) {
    auto r = testsupport::RtkitRig::Start({});
    if (!r) {
      std::fprintf(stderr, "rtkit stand-in: %s\n", r.error().message().c_str());
      return 1;
    }
    rtkit = std::move(*r);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", rtkit->address().c_str(), 1);
  }
  std::printf("priority: %s\n", withRtkit ? "a desktop's rtkit grants what is asked"
                                          : "nothing granted (no rtkit, no raised limits)");
  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  rig::PathFirst path(m.binDir());
  // Eight channels: the stand-in computes every channel of its source.
  ::setenv("BELVANE_STANDIN_DEVICES", "Dante Virtual Soundcard=8", 1);
  testsupport::RtpSniffer sniff(m.ns(), testsupport::RtpSniffer::Traffic::ToAndFromServer);
  if (!sniff.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::strerror(errno));
    return 1;
  }

  Stamps stamps;
  PublisherSources src;
  src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  src.Capture = [&stamps](const Scope& scope, const std::string& device, std::int64_t channel,
                          const PacketSink& sink) -> Result<void> {
    if (channel != kListened) return Capture(scope, device, channel, sink);
    {
      std::lock_guard lock(stamps.mu);
      stamps.in.clear();
      stamps.out.clear();
    }
    ++stamps.captures;
    stamps.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const PacketSink timed = [&stamps, &sink](const OpusPacket& p) {
      const std::int64_t in = busy::wallNs();
      auto r = sink(p);
      const std::int64_t out = busy::wallNs();
      std::lock_guard lock(stamps.mu);
      stamps.in.push_back(in);
      stamps.out.push_back(out);
      return r;
    };
    return Capture(scope, device, channel, timed);
  };
  auto publisher = NewPublisher(std::move(src));
  auto root = Scope::background().child();

  auto plan = [&](int n) {
    std::vector<FeedPlan> feeds;
    for (int c = 1; c <= n; ++c) {
      FeedPlan f;
      // The listened feed comes first, alone, so that its stream is the first on the wire.
      f.DanteChannel = c == 1 ? kListened : (c == kListened ? 1 : c);
      f.Room = "room" + std::to_string(f.DanteChannel);
      f.Label = "Feed " + std::to_string(f.DanteChannel);
      f.FeedID = f.Room;
      f.Token = m.token("bridge", f.Room);
      feeds.push_back(f);
    }
    return feeds;
  };
  auto waitLive = [&](std::size_t n) {
    auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      std::size_t live = 0;
      for (const auto& r : publisher->Status()) live += r.Live;
      if (live == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  publisher->Apply(root, plan(1));
  std::optional<std::uint32_t> ssrc;
  for (auto until = Clock::now() + 30s; !ssrc && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    auto streams = sniff.streamsToServer();
    if (!streams.empty()) ssrc = streams.front();
  }
  if (!waitLive(1) || !ssrc) {
    std::fprintf(stderr, "the listened feed never went live\n");
    return 1;
  }
  publisher->Apply(root, plan(kFeeds));
  if (!waitLive(kFeeds)) {
    std::fprintf(stderr, "not every feed went live\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const auto servers = processes("livekit-server");
  const pid_t mediaServer = servers.empty() ? 0 : servers.front();
  raiseLikeTheProgram(mediaServer);
  std::printf("%d feeds live; the listened one is channel %d (%d Hz), RTP stream %08x\n", kFeeds,
              kListened, kToneHz, *ssrc);
  {
    auto ff = processes("ffmpeg", "c0=c" + std::to_string(kListened - 1));
    std::printf("scheduling: capture thread %s, send thread %s, its ffmpeg %s, media server %s\n",
                schedOf(stamps.tid.load()).c_str(), schedOf(ownThread("appsrc0:src")).c_str(),
                ff.empty() ? "(not found)" : schedOf(ff.front()).c_str(),
                schedOf(mediaServer).c_str());
  }

  if (quietS > 0)
    measure("baseline, the computer as it is", m, sniff, *ssrc, stamps, mediaServer, warmupS,
            quietS);
  {
    busy::BusyLoops loops(2);
    std::printf("\n%d busy processes of normal priority started\n", loops.running());
    std::fflush(stdout);
    measure("busy, two busy processes beside", m, sniff, *ssrc, stamps, mediaServer, warmupS,
            busyS);
  }
  publisher->Apply(root, {});
  publisher->Wait();
  return 0;
}
