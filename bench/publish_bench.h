// Shared by the publishing benchmarks: a namespace with livekit-server (the test rig), a recorded
// Ogg/Opus stream replayed at real-time pace by a stand-in ffmpeg, and the figures drawn from
// our RTP packets as they leave (timestamped by tests/support/rtp_sniffer.h).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/process.h"
#include "feeds/audio.h"
#include "feeds/publish.h"
#include "feeds/publisher.h"

#ifndef BELVANE_SOURCE_DIR
// This file lives in <source>/bench. A compiler cache may have made that path relative to the
// build folder, where the benchmark programs are.
inline const std::string kBenchSourceDir = [] {
  auto dir = std::filesystem::path(__FILE__).parent_path().parent_path();
  if (dir.is_relative()) dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / dir;
  return std::filesystem::weakly_canonical(dir).string();
}();
#define BELVANE_SOURCE_DIR kBenchSourceDir
#endif

#include "../tests/rtc/rtc_rig.h"
#include "../tests/support/figures.h"
#include "../tests/support/rtp_sniffer.h"

namespace belvane::bench {

using namespace std::chrono_literals;
using testsupport::RtpPacket;

using testsupport::percentile;
using testsupport::wallNs;

// A recording the way the capture makes it: 20 ms libopus frames, one Ogg page each. Silent for
// `silentS` seconds, then a 600 Hz tone.
inline Result<std::string> record(const std::string& dir, int silentS, int toneS) {
  std::string path = dir + "/recording.ogg";
  std::string expr = "if(gte(t\\," + std::to_string(silentS) + ")\\,0.5*sin(2*PI*600*t)\\,0)";
  // The capture's own encoding, read from a generated tone instead of a device, into a file.
  std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
  for (auto& a : captureArgs({"-y", "-f", "lavfi", "-i",
                              "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(silentS + toneS)},
                             1)) {
    argv.push_back(std::move(a));
  }
  argv.back() = path;
  // Long recordings (the listeners' run needs half an hour) take a while on a busy machine.
  auto r = runCollect(
      Scope::background().withTimeout(60s + std::chrono::seconds((silentS + toneS) / 5)), argv);
  if (!r) return r.error();
  if (!r->status.success()) return Error("ffmpeg: " + r->status.describe() + ": " + r->err);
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

// Delay (ms) from each page complete on the pipe to its packet leaving, for one stream whose
// timestamps advance 960 per 20 ms page. The first packet seen carries page `first`.
// Packets that left before `since` (wall-clock ns) are skipped, after setting the timestamp base.
inline std::vector<double> pageToPacketMs(const std::vector<std::int64_t>& pages,
                                          const std::vector<RtpPacket>& rtp, std::uint32_t ssrc,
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
// Candidates are scored on at most ~200 of the stream's packets (the first always among them).
inline std::optional<long> firstPage(const std::vector<std::int64_t>& pages,
                                     const std::vector<RtpPacket>& rtp, std::uint32_t ssrc,
                                     double* medianMs = nullptr) {
  std::vector<RtpPacket> own;
  for (const auto& p : rtp) {
    if (p.ssrc == ssrc) own.push_back(p);
  }
  if (own.empty()) return std::nullopt;
  std::vector<RtpPacket> some;
  const std::size_t stride = own.size() / 200 + 1;
  for (std::size_t i = 0; i < own.size(); i += stride) some.push_back(own[i]);
  std::optional<long> best;
  double bestMedian = 1e18;
  for (long first = 0; first < 1000 && first < static_cast<long>(pages.size()); ++first) {
    if (pages[first] > own.front().ns + 50000) break;  // later pages can't be the first packet's
    auto d = pageToPacketMs(pages, some, ssrc, first);
    if (d.size() < some.size() / 2 || d.empty() || percentile(d, 0) < -0.05) continue;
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

// What /proc tells of a set of processes: CPU time so far (user + system, their own threads,
// not their children), resident and proportional memory, threads.
struct ProcFigures {
  double cpuS = 0;
  long rssKiB = 0;
  long pssKiB = 0;  // shared pages split among the processes that map them
  int threads = 0;
  int processes = 0;  // of those asked for, how many were read
};

inline ProcFigures procFigures(const std::vector<pid_t>& pids) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcFigures f;
  for (pid_t pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream st(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    long threads = 0;
    // Fields from the third on: state(3) ... utime(14) stime(15) ... num_threads(20).
    for (int i = 3; i <= 20 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
      if (i == 20) threads = std::stol(field);
    }
    f.cpuS += (utime + stime) / tick;
    f.threads += static_cast<int>(threads);
    std::ifstream sm(dir + "/smaps_rollup");
    std::string line;
    while (std::getline(sm, line)) {
      if (line.rfind("Rss:", 0) == 0) f.rssKiB += std::stol(line.substr(4));
      if (line.rfind("Pss:", 0) == 0) f.pssKiB += std::stol(line.substr(4));
    }
    ++f.processes;
  }
  return f;
}

// The whole machine's busy time so far, in seconds of one core (from /proc/stat).
inline double machineBusyS() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream f("/proc/stat");
  std::string cpu;
  double v[8] = {};
  f >> cpu;
  for (double& x : v) f >> x;
  return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;  // all but idle and iowait
}

// Packets per second of each RTP stream in the wall-clock window [from, to) (ns).
inline std::map<std::uint32_t, double> streamRates(const std::vector<RtpPacket>& rtp,
                                                   std::int64_t from, std::int64_t to) {
  std::map<std::uint32_t, double> rate;
  for (const auto& p : rtp) {
    if (p.ns >= from && p.ns < to) rate[p.ssrc] += 1;
  }
  for (auto& [ssrc, n] : rate) n /= static_cast<double>(to - from) / 1e9;
  return rate;
}

// Whether a side is live, by the server's own view and by its packets: every room lists a
// published microphone track (audio/opus), and as many RTP streams as rooms reach the server at
// 50 packets a second.
struct Liveness {
  int rooms = 0;       // rooms that list the track
  int streams = 0;     // streams at 50 packets a second (48 to 52)
  int others = 0;      // streams seen at another rate
  double minRate = 0;  // over the streams seen
  double maxRate = 0;
  bool ok(int n) const { return rooms == n && streams == n && others == 0; }
  std::string describe(int n) const {
    char b[200];
    std::snprintf(b, sizeof b,
                  "%d/%d rooms list the microphone track, %d/%d streams at 50 packets/s "
                  "(%.1f-%.1f)%s",
                  rooms, n, streams, n, minRate, maxRate,
                  others > 0 ? (", " + std::to_string(others) + " at other rates").c_str() : "");
    return b;
  }
};

inline int roomsWithMicrophone(const rig::MediaServer& m, const std::vector<std::string>& rooms) {
  int ok = 0;
  for (const auto& room : rooms) {
    auto ps = m.participants(room);
    if (!ps) continue;
    bool found = false;
    for (const auto& p : *ps) {
      for (const auto& t : p.value("tracks", Json::array())) {
        found = found || (t.value("type", "") == "AUDIO" && t.value("source", "") == "MICROPHONE" &&
                          t.value("mime_type", "") == "audio/opus");
      }
    }
    ok += found;
  }
  return ok;
}

inline Liveness liveness(const rig::MediaServer& m, const std::vector<std::string>& rooms,
                         const std::vector<RtpPacket>& rtp, std::int64_t from, std::int64_t to) {
  Liveness l;
  l.rooms = roomsWithMicrophone(m, rooms);
  bool first = true;
  for (const auto& [ssrc, r] : streamRates(rtp, from, to)) {
    if (r >= 48 && r <= 52) {
      ++l.streams;
    } else {
      ++l.others;
    }
    l.minRate = first ? r : std::min(l.minRate, r);
    l.maxRate = first ? r : std::max(l.maxRate, r);
    first = false;
  }
  return l;
}

// Checks liveness over the last 3 s, again each second until it holds or `within` is up; the last
// result.
inline Liveness waitLive(const rig::MediaServer& m, testsupport::RtpSniffer& sniff,
                         const std::vector<std::string>& rooms, Clock::duration within) {
  Liveness l;
  auto until = Clock::now() + within;
  const int n = static_cast<int>(rooms.size());
  do {
    std::int64_t to = wallNs();
    l = liveness(m, rooms, sniff.copy(), to - 3'000'000'000, to);
    if (l.ok(n)) break;
    std::this_thread::sleep_for(1s);
  } while (Clock::now() < until);
  return l;
}

// Reads JSON lines from a descriptor, keeping what follows a line for the next call.
class JsonLines {
 public:
  explicit JsonLines(int fd) : fd_(fd) {}
  // The next line, or nothing at the end of the stream or when the time is up.
  std::optional<Json> next(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (auto v = readFirstJson(line); v.ok()) return *v;
        continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The bridge's publisher in a process of its own (the benchmark's own program run with
// --bridge-host), so that its CPU and memory are its own, apart from the benchmark's sniffer and
// bookkeeping. Lines on its stdin: "feed <room> <channel> <token> <label>" adds a feed to the next
// plan, "apply" hands that plan to Apply, "stop" applies an empty plan and waits for every feed to
// end. It answers {"live":K,"planned":N} whenever the count of live feeds changes, and
// {"stopped":true} after a stop. Its first answer ({"live":0,...}) says it is ready.
inline int runBridgeHost() {
  PublisherSources src;
  src.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  src.Device = [] { return std::string("Dante Virtual Soundcard"); };
  auto publisher = newPublisherWith(std::move(src), PublisherOptions{});
  auto root = Scope::background().child();
  std::vector<FeedPlan> next;
  std::string buf;
  int shown = -1;
  std::size_t planned = 0;
  auto lastCheck = Clock::now();
  for (bool open = true; open;) {
    // While feeds are still coming up, a look every millisecond, so that the time a feed takes to
    // go live is read to within one.
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, shown == static_cast<int>(planned) ? 20 : 1) > 0) {
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) open = false;
      if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
    }
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::istringstream line(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      std::string cmd;
      line >> cmd;
      if (cmd == "feed") {
        FeedPlan f;
        line >> f.Room >> f.DanteChannel >> f.Token >> std::ws;
        std::getline(line, f.Label);
        next.push_back(f);
      } else if (cmd == "apply") {
        planned = next.size();
        publisher->Apply(root, std::exchange(next, {}));
        shown = -1;
      } else if (cmd == "stop") {
        publisher->Apply(root, {});
        publisher->Wait();
        planned = 0;
        std::printf("{\"stopped\":true}\n");
        std::fflush(stdout);
        shown = -1;
      }
    }
    // Once every feed is live, a look each second: the status is not the publisher's cost.
    if (shown == static_cast<int>(planned) && Clock::now() - lastCheck < 1s) continue;
    lastCheck = Clock::now();
    int live = 0;
    for (const auto& r : publisher->Status()) live += r.Live;
    if (live != shown) {
      std::printf("{\"live\":%d,\"planned\":%zu}\n", live, planned);
      std::fflush(stdout);
      shown = live;
    }
  }
  publisher->Apply(root, {});
  publisher->Wait();
  return 0;
}

// Starts and drives the bridge host (above) inside the rig's namespace.
class BridgeHost {
 public:
  static Result<std::unique_ptr<BridgeHost>> Start(const rig::MediaServer& m, const Scope& scope) {
    Invocation inv;
    inv.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--bridge-host"};
    inv.stdinMode = StdinMode::Pipe;
    inv.stdoutMode = StdoutMode::Pipe;
    inv.stderrMode = StderrMode::Inherit;
    auto p = m.ns().start(scope, inv);
    if (!p) return p.error();
    return std::unique_ptr<BridgeHost>(new BridgeHost(std::move(*p)));
  }
  pid_t pid() const { return proc_->pid(); }

  bool apply(const std::vector<FeedPlan>& plans) {
    std::string text;
    for (const auto& f : plans) {
      text += "feed " + f.Room + " " + std::to_string(f.DanteChannel) + " " + f.Token + " " +
              f.Label + "\n";
    }
    return send(text + "apply\n");
  }
  // Waits for the host's first answer: it has started and its publisher is made.
  bool waitReady(Clock::duration within) {
    if (ready_) return true;
    if (auto j = lines_.next(Clock::now() + within)) {
      ready_ = true;
      if (j->contains("live")) live_ = j->value("live", 0);
    }
    return ready_;
  }
  // Waits until `n` feeds are live; the count reached.
  int waitLive(int n, Clock::duration within) {
    auto deadline = Clock::now() + within;
    while (live_ != n) {
      auto j = lines_.next(deadline);
      if (!j) break;
      if (j->contains("live")) live_ = j->value("live", 0);
    }
    return live_;
  }
  bool stop() {
    if (!send("stop\n")) return false;
    auto deadline = Clock::now() + 30s;
    while (auto j = lines_.next(deadline)) {
      if (j->contains("live")) live_ = j->value("live", 0);
      if (j->value("stopped", false)) return true;
    }
    return false;
  }

 private:
  explicit BridgeHost(std::unique_ptr<Process> p)
      : proc_(std::move(p)), lines_(proc_->stdoutFd()) {}
  bool send(const std::string& text) {
    return ::write(proc_->stdinFd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::unique_ptr<Process> proc_;
  JsonLines lines_;
  int live_ = 0;
  bool ready_ = false;
};

// The programs of bench/peer (LiveKit's Go SDK), built by scripts/bench into <build>/bench-peer
// beside the benchmark programs; empty when absent.
inline std::string peerProgram(const std::string& name) {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-peer";
  auto path = (dir / name).string();
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace belvane::bench
