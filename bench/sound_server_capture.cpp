// The Linux capture from a real sound server (PipeWire with pipewire-pulse, started here, with a
// 32-channel input whose channel k carries k x 200 Hz), measured in one run:
//   (a) CPU per feed of the whole capture path at 1, 8 and 32 feeds: the bridge's share (the
//       threads the captures run on) and the sound server's share (pipewire, pipewire-pulse and
//       wireplumber, above what they use with no capture); beside it the ffmpeg stand-in path
//       (the capture the tests and the demo use without PipeWire) at 1 and 8 feeds;
//   (b) latency from a sample entering the server (written by a player of our own into the
//       input's other side) to its packet reaching the sink, p50 and p99, with 1 feed and with
//       32 more feeds running on another input;
//   (c) time from cancelling a capture to its return, the last capture of an input (its stream
//       ends and its thread is joined) and one of several sharing it.
//
//   bench_sound_server_capture [seconds per CPU step, default 10]
#include <opus/opus.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/feeds/audio_testutil.h"
#include "../tests/support/pipewire_rig.h"
#include "core/scope.h"
#include "feeds/audio.h"

namespace {

using namespace belvane;
using namespace std::chrono_literals;
using testsupport::PipeWireRig;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double msSince(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// --- CPU time from /proc, in clock ticks ---

long ticksOf(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

std::set<pid_t> ownThreads() {
  std::set<pid_t> tids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return tids;
}

std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// CPU used during a window by: this process's threads that were not in `before`, the server's
// daemons, the rest of the rig (the stand-in device), and this process's children.
struct Usage {
  double bridge = 0, server = 0, device = 0, children = 0;  // % of one core
};

class Meter {
 public:
  Meter(const PipeWireRig& rig, std::set<pid_t> before) : rig_(rig), before_(std::move(before)) {}

  Usage measure(Clock::duration window) {
    auto start = sample();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    auto end = sample();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto pct = [&](const std::map<std::string, long>& a, const std::map<std::string, long>& b) {
      long d = 0;
      for (const auto& [k, v] : b) {
        auto it = a.find(k);
        d += v - (it != a.end() ? it->second : 0);
      }
      return 100.0 * static_cast<double>(d) / hz / seconds;
    };
    return {pct(start.bridge, end.bridge), pct(start.server, end.server),
            pct(start.device, end.device), pct(start.children, end.children)};
  }

 private:
  struct Sample {
    std::map<std::string, long> bridge, server, device, children;
  };
  Sample sample() const {
    Sample s;
    for (pid_t tid : ownThreads()) {
      if (before_.count(tid) == 0) {
        s.bridge[std::to_string(tid)] = ticksOf("/proc/self/task/" + std::to_string(tid) + "/stat");
      }
    }
    for (pid_t pid : rig_.leftovers()) {
      const std::string comm = commOf(pid);
      const long t = ticksOf("/proc/" + std::to_string(pid) + "/stat");
      if (comm == "pipewire" || comm == "pipewire-pulse" || comm == "wireplumber") {
        s.server[std::to_string(pid)] = t;
      } else {
        s.device[std::to_string(pid)] = t;
      }
    }
    for (pid_t pid : childProcesses()) {
      if (commOf(pid) == "ffmpeg") {
        s.children[std::to_string(pid)] = ticksOf("/proc/" + std::to_string(pid) + "/stat");
      }
    }
    return s;
  }

  const PipeWireRig& rig_;
  std::set<pid_t> before_;
};

// N captures, each on a thread of its own, counting packets.
class Feeds {
 public:
  Feeds(const std::string& device, int n, int firstChannel = 1)
      : scope_(Scope::background().child()) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, device, channel = firstChannel + i] {
        auto r = Capture(scope_, device, channel, [this](const OpusPacket&) -> Result<void> {
          ++packets_;
          return {};
        });
        if (!scope_.cancelled()) {
          std::lock_guard lock(mu_);
          if (!r.ok()) error_ = r.error().message();
        }
      });
    }
  }
  ~Feeds() {
    scope_.cancel();
    for (auto& t : threads_) t.join();
  }
  long packets() const { return packets_; }
  // The error of a capture that ended by itself, if any did.
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  Scope scope_;
  std::mutex mu_;
  std::string error_;
  std::atomic<long> packets_{0};
  std::vector<std::thread> threads_;
};

// --- (b) a player of our own: silence with a 600 Hz burst every 305 ms, into "<name>-in" ---

class Clicker {
 public:
  static constexpr int kBlock = 240;  // 5 ms
  // A burst of 40 ms every 305 ms: not a whole number of 20 ms frames apart, so that the bursts
  // begin at every 5 ms step of a frame in turn, and the wait for a frame to fill is measured too.
  static constexpr int kPeriodBlocks = 61;
  static constexpr int kBurstBlocks = 8;

  explicit Clicker(std::string sink) : sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Clicker() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Clock::time_point> onsets() {
    std::lock_guard lock(mu_);
    return onsets_;
  }

 private:
  void run() {
    pa_mainloop* ml = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "bench player");
    pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_stream* s = nullptr;
    long block = 0;
    float buf[kBlock];
    while (!stop_) {
      if (s == nullptr && pa_context_get_state(ctx) == PA_CONTEXT_READY) {
        const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 48000, 1};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, 1, PA_CHANNEL_MAP_AUX);
        s = pa_stream_new(ctx, "bench clicks", &sampleFormat, &map);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = 2 * kBlock * sizeof(float);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = kBlock * sizeof(float);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        pa_stream_connect_playback(s, sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr);
      }
      if (s != nullptr && pa_stream_get_state(s) == PA_STREAM_READY) {
        while (pa_stream_writable_size(s) >= kBlock * sizeof(float)) {
          const long inPeriod = block % kPeriodBlocks;
          for (int i = 0; i < kBlock; ++i) {
            const double t = static_cast<double>(inPeriod * kBlock + i) / 48000.0;
            buf[i] = inPeriod < kBurstBlocks
                         ? static_cast<float>(0.5 * std::sin(2 * M_PI * 600 * t))
                         : 0.0f;
          }
          if (inPeriod == 0) {
            std::lock_guard lock(mu_);
            onsets_.push_back(Clock::now());
          }
          pa_stream_write(s, buf, sizeof buf, nullptr, 0, PA_SEEK_RELATIVE);
          ++block;
        }
      }
      // Short waits instead of a blocking poll, so that stop_ is seen promptly.
      if (pa_mainloop_prepare(ml, 1000) < 0 || pa_mainloop_poll(ml) < 0 ||
          pa_mainloop_dispatch(ml) < 0) {
        break;
      }
    }
    if (s != nullptr) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(ml);
  }

  std::string sink_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> onsets_;
  std::thread thread_;
};

// Latencies (ms) of the bursts heard through a capture of "pulse:<name>" for `seconds`.
std::vector<double> latencies(const std::string& name, int seconds) {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, OpusPacket>> got;
  Scope scope = Scope::background().child();
  std::thread capture([&] {
    (void)Capture(scope, "pulse:" + name, 1, [&](const OpusPacket& p) -> Result<void> {
      const auto at = Clock::now();
      std::lock_guard lock(mu);
      got.emplace_back(at, p);
      return {};
    });
  });
  std::vector<Clock::time_point> onsets;
  {
    Clicker clicker(name + "-in");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    onsets = clicker.onsets();
  }
  scope.cancel();
  capture.join();

  // Decode, find each burst's first sample, and the packet that carried it: decoded audio lags
  // the input by the encoder's look-ahead.
  int err = 0;
  OpusEncoder* probe = opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(probe);
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> pcm(5760);
  std::vector<double> out;
  long quiet = 0;
  long index = 0;
  for (std::size_t p = 0; p < got.size(); ++p) {
    const auto& data = got[p].second.Data;
    const int n = opus_decode_float(dec, data.data(), static_cast<opus_int32>(data.size()),
                                    pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i, ++index) {
      if (std::fabs(pcm[static_cast<std::size_t>(i)]) < 0.1f) {
        ++quiet;
        continue;
      }
      if (quiet >= 4800) {  // after 100 ms of quiet: a burst begins
        const long carried = (index - lookahead) / 960;
        if (carried >= 0 && static_cast<std::size_t>(carried) < got.size()) {
          const auto heard = got[static_cast<std::size_t>(carried)].first;
          // The burst written last before its packet reached the sink.
          const Clock::time_point* written = nullptr;
          for (const auto& o : onsets) {
            if (o <= heard) written = &o;
          }
          if (written != nullptr && msSince(*written, heard) < 250) {
            out.push_back(msSince(*written, heard));
          }
        }
      }
      quiet = 0;
    }
  }
  opus_decoder_destroy(dec);
  return out;
}

void printLatency(const char* what, const std::vector<double>& ms) {
  std::printf("(b) %s: n=%zu p50 %.1f ms p99 %.1f ms max %.1f ms\n", what, ms.size(),
              percentile(ms, 50), percentile(ms, 99), percentile(ms, 100));
}

// --- (c) cancellation ---

std::vector<double> cancelTimes(int cycles, bool shared) {
  std::optional<Feeds> other;
  if (shared) other.emplace("pulse:stagebox", 1, 2);
  std::vector<double> out;
  for (int i = 0; i < cycles; ++i) {
    Scope scope = Scope::background().child();
    std::atomic<bool> got{false};
    Clock::time_point returned;
    std::thread t([&] {
      (void)Capture(scope, "pulse:stagebox", 1, [&](const OpusPacket&) -> Result<void> {
        got = true;
        return {};
      });
      returned = Clock::now();
    });
    while (!got) std::this_thread::sleep_for(1ms);
    const auto cancelled = Clock::now();
    scope.cancel();
    t.join();
    out.push_back(msSince(cancelled, returned));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int stepSeconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const auto window = std::chrono::seconds(stepSeconds);
  auto rig = PipeWireRig::Start();
  if (!rig) {
    std::fprintf(stderr, "the sound server did not start: %s\n", rig.error().message().c_str());
    return 1;
  }
  if (auto r = (*rig)->addInput("stagebox", "Stage Box 32"); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = (*rig)->addInput("click", "Latency probe", 1, PipeWireRig::Signal::None); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf(
      "sound server capture (libpulse, one shared stream per input, libopus in process), "
      "%d s per CPU step; the machine is shared, so figures are noisy: compare within "
      "this run\n",
      stepSeconds);

  std::this_thread::sleep_for(2s);
  const std::set<pid_t> baseThreads = ownThreads();
  Meter meter(**rig, baseThreads);
  const Usage idle = meter.measure(window);
  std::printf("(a) no feeds: server %.2f%% of a core, stand-in device (loopback, player) %.2f%%\n",
              idle.server, idle.device);

  for (int n : {1, 8, 32}) {
    Feeds feeds("pulse:stagebox", n);
    std::this_thread::sleep_for(2s);
    const long before = feeds.packets();
    const Usage u = meter.measure(window);
    const double rate = static_cast<double>(feeds.packets() - before) / stepSeconds / n;
    const double server = u.server - idle.server;
    std::printf(
        "(a) %2d feeds: bridge %.2f%% of a core = %.2f%% per feed; server +%.2f%% = "
        "%.2f%% per feed; whole path %.2f%% per feed; %.1f packets/s per feed\n",
        n, u.bridge, u.bridge / n, server, server / n, (u.bridge + server) / n, rate);
  }

  {
    testing::StandinOnPath standin;
    standin.set("BELVANE_STANDIN_DEVICES", "Dante Virtual Soundcard=32");
    for (int n : {1, 8}) {
      Feeds feeds("Dante Virtual Soundcard", n);
      std::this_thread::sleep_for(3s);
      const long before = feeds.packets();
      const Usage u = meter.measure(window);
      const double rate = static_cast<double>(feeds.packets() - before) / stepSeconds / n;
      std::printf(
          "(a) %2d feeds, ffmpeg stand-in: %.2f%% per feed (bridge %.2f%%, ffmpeg %.2f%% "
          "per feed); %.1f packets/s per feed\n",
          n, (u.bridge + u.children) / n, u.bridge / n, u.children / n, rate);
    }
    std::printf(
        "(a) 32 feeds, ffmpeg stand-in: not run (its synthetic source alone would need "
        "more than this machine's two cores)\n");
  }

  printLatency("sample written into the server -> packet at the sink, 1 feed",
               latencies("click", 30));
  {
    Feeds load("pulse:stagebox", 32);
    std::this_thread::sleep_for(2s);
    printLatency("the same with 32 more feeds on another input", latencies("click", 30));
  }

  auto last = cancelTimes(40, false);
  auto shared = cancelTimes(40, true);
  std::printf(
      "(c) cancel -> Capture returned, last capture of its input: p50 %.2f ms max %.2f ms; "
      "one of two sharing it: p50 %.2f ms max %.2f ms\n",
      percentile(last, 50), percentile(last, 100), percentile(shared, 50), percentile(shared, 100));
  return 0;
}
