// Listing, counting and capturing the inputs of a real sound server: PipeWire with WirePlumber
// and pipewire-pulse, started by the test (support/pipewire_rig.h), with a 32-channel input whose
// channel k carries k x 200 Hz.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/log.h"
#include "feeds/audio.h"
#include "feeds/audio_testutil.h"
#include "feeds/sound_server.h"
#include "support/env.h"
#include "support/files.h"
#include "support/pipewire_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testsupport::PipeWireRig;

// Runs the capture code against a live sound server and judges the result by the audio itself:
// captured Opus packets are decoded and searched for the tone that identifies each channel. The
// fixture starts a fresh server with a 32-channel input for each of its tests, and a helper runs a
// capture on its own thread so that a test can wait for packets, unplug the input, stop the server
// or cancel meanwhile. Later tests do without the rig and point the runtime directory at an empty
// folder or at a socket that hangs up or stays silent. Errors are compared as whole sentences,
// since their wording is part of what is tested.
constexpr const char* kStageBox = "pulse:stagebox";

std::string errorText(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// Linux keeps one entry in this directory for each live thread of the process, so the count
// includes the calling thread.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A capture running on a thread of its own, keeping every packet.
class Running {
 public:
  // Starts capturing at once. `keep` bounds only the stored packets, not the count: with the
  // default 1000, about 20 seconds of 20 ms packets are kept, and later ones are counted and
  // dropped.
  Running(const std::string& device, std::int64_t channel, std::size_t keep = 1000)
      : scope_(Scope::background().child()), keep_(keep) {
    thread_ = std::thread([this, device, channel] {
      // The result is written without the lock. That works because `ended_` is set under the lock
      // afterwards, and waitEnd reads the result only once it has seen `ended_` under the same
      // lock.
      result_ = Capture(scope_, device, channel, [this](const OpusPacket& p) -> Result<void> {
        std::lock_guard lock(mu_);
        if (packets_.size() < keep_) packets_.push_back(p);
        ++count_;
        cv_.notify_all();
        return {};
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Cancelling must come before the join, or the join would wait for a capture that has no reason
  // to end. The thread uses the members through `this`, so it has to be finished before they are
  // destroyed.
  ~Running() {
    scope_.cancel();
    thread_.join();
  }

  // Waits until `n` packets came or the capture ended; the count.
  std::size_t waitPackets(std::size_t n, Clock::duration within = 20s) {
    std::unique_lock lock(mu_);
    // The end of the capture also wakes the wait, so a capture that fails early returns its low
    // count at once instead of using up the whole time.
    cv_.wait_for(lock, within, [&] { return count_ >= n || ended_; });
    return count_;
  }
  // Waits for the end; its result.
  Result<void> waitEnd(Clock::duration within = 20s) {
    // A wait of 0s only peeks. The assertions use it that way in their failure text, to show the
    // capture's error or that it is still running.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return ended_; })) return Error("<still running>");
    return result_;
  }
  // Returns a copy, because the capture may still be appending while the test decodes.
  std::vector<OpusPacket> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  void cancel() { scope_.cancel(); }

 private:
  Scope scope_;
  std::size_t keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OpusPacket> packets_;
  std::size_t count_ = 0;
  bool ended_ = false;
  Result<void> result_ = Error("<not ended>");
  std::thread thread_;
};

// Decodes to 48 kHz mono with a single decoder, so the packets must be in stream order: Opus
// carries state from one to the next. A 20 ms packet gives 960 samples.
std::vector<float> decode(const std::vector<OpusPacket>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> pcm;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so any valid packet
  // fits.
  std::vector<float> frame(5760);
  for (const auto& p : packets) {
    int n = opus_decode_float(dec, p.Data.data(), static_cast<opus_int32>(p.Data.size()),
                              frame.data(), 5760, 0);
    // A negative return is a decoding error and adds no samples, so undecodable packets show up as
    // a shorter result.
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + n);
  }
  opus_decoder_destroy(dec);
  return pcm;
}

// Power of `hz` in `x` (Goertzel over a Hann window, so that a neighbouring tone's leakage
// stays far below any real mixing of channels).
double power(const std::vector<float>& x, double hz) {
  // The recurrence needs only this one coefficient per frequency, and `hz` need not fall on a
  // whole DFT bin.
  const double c = 2 * std::cos(2 * M_PI * hz / 48000.0);
  const double n = static_cast<double>(x.size());
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
    const double s0 = w * x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude from the last two states. It isn't divided by the length, so values are
  // comparable only between frequencies of the same buffer.
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The channel (1..32) whose k x 200 Hz tone is strongest, and how many times stronger it is
// than the next strongest.
std::pair<int, double> loudestChannel(const std::vector<float>& pcm) {
  // Stays 0 if no tone has any power. Silence therefore gives channel 0 with an infinite margin,
  // which is why callers check the channel as well as the margin.
  int best = 0;
  double bestPower = 0, second = 0;
  for (int k = 1; k <= 32; ++k) {
    // The highest tone is 32 x 200 = 6400 Hz, well below the 24 kHz limit of 48 kHz audio.
    const double p = power(pcm, 200.0 * k);
    if (p > bestPower) {
      // The old best becomes the runner-up. Powers 5, 9, 7 leave best 9 and second 5 after two
      // steps, then second 7, for a margin of 9 / 7.
      second = bestPower;
      bestPower = p;
      best = k;
    } else if (p > second) {
      second = p;
    }
  }
  return {best, second > 0 ? bestPower / second : std::numeric_limits<double>::infinity()};
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = PipeWireRig::Start();
    ASSERT_TRUE(rig.ok()) << rig.error().message();
    rig_ = std::move(*rig);
    ASSERT_TRUE(rig_->addInput("stagebox", "Stage Box 32").ok());
  }
  void TearDown() override {
    // There is no rig if SetUp failed to start one, or if the test has already ended it itself;
    // GoogleTest calls TearDown in both cases.
    if (!rig_) return;
    rig_.reset();
  }

  std::unique_ptr<PipeWireRig> rig_;
};

TEST_F(SoundServer, ListsInputsByDescriptionRealOnesBeforeMonitors) {
  ASSERT_TRUE(rig_->addInput("twin-a", "USB Audio", 2).ok());
  ASSERT_TRUE(rig_->addInput("twin-b", "USB Audio", 2).ok());
  // Quotes, a backslash and a non-ASCII letter must come through the list unchanged.
  ASSERT_TRUE(rig_->addInput("odd", "Chor \"Süd\" \\ Empore", 4).ok());
  auto inputs = AudioInputs(Scope::background());
  ASSERT_TRUE(inputs.ok()) << inputs.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& in : *inputs) got.emplace_back(in.Name, in.Label);
  // The loopbacks' own sinks bring their monitors, which come after every real input.
  const std::vector<std::pair<std::string, std::string>> real = {
      {"pulse:stagebox", "Stage Box 32"},
      {"pulse:twin-a", "USB Audio (twin-a)"},
      {"pulse:twin-b", "USB Audio (twin-b)"},
      {"pulse:odd", "Chor \"Süd\" \\ Empore"},
  };
  // Has to be fatal: the next line takes four elements from `got` and would read past the end of a
  // shorter list.
  ASSERT_GE(got.size(), real.size());
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 4), real);
  for (std::size_t i = 4; i < got.size(); ++i) {
    EXPECT_NE(got[i].first.find(".monitor"), std::string::npos) << got[i].first;
  }
  EXPECT_EQ(got.size(), 8u) << "four inputs and the monitors of their four loopback sinks";

  // The same names through AudioDevices, which the settings store keeps.
  auto names = AudioDevices(Scope::background());
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), got.size());
  EXPECT_EQ((*names)[0], "pulse:stagebox");
}

// An input wider than the backend's maximum is reported at that maximum rather than refused: 64
// channels count as kMaxChannels.
TEST_F(SoundServer, CountsChannelsUpToWhatCanBeCaptured) {
  ASSERT_TRUE(rig_->addInput("mic", "Lectern Mic", 1).ok());
  ASSERT_TRUE(rig_->addInput("big", "AES67 64", 64).ok());
  struct Case {
    std::string device;
    int want;
  } cases[] = {{kStageBox, 32}, {"pulse:mic", 1}, {"pulse:big", soundserver::kMaxChannels}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto n = DeviceChannels(Scope::background(), c.device);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  auto missing = DeviceChannels(Scope::background(), "pulse:not-plugged-in");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "The audio input \"not-plugged-in\" has gone away (it was unplugged or the sound "
            "server removed it).");
}

TEST_F(SoundServer, ChannelThreeCarriesChannelThreeOnlyInTwentyMillisecondPackets) {
  Running cap(kStageBox, 3);
  // 100 packets of 20 ms are two seconds of audio.
  ASSERT_GE(cap.waitPackets(100), 100u) << errorText(cap.waitEnd(0s)) << rig_->describe();
  auto packets = cap.packets();
  for (const auto& p : packets) {
    EXPECT_EQ(p.Duration, std::chrono::milliseconds(20));
    EXPECT_FALSE(p.Data.empty());
  }
  // The first packets may still hold the start of the stream; judge the rest.
  auto pcm = decode(std::vector(packets.begin() + 20, packets.end()));
  // Dropping 20 of 100 packets leaves at least 80 x 960 = 76800 samples. One second is the minimum
  // asked for here, long enough to tell tones 200 Hz apart.
  ASSERT_GE(pcm.size(), 48000u);
  auto [channel, margin] = loudestChannel(pcm);
  EXPECT_EQ(channel, 3);
  // A channel mixed in by position would come through at about the same level.
  EXPECT_GT(margin, 100) << "another channel's tone is in channel 3 (20 dB margin expected)";
}

TEST_F(SoundServer, EveryChannelIsItsOwnWhenFeedsShareTheInput) {
  std::vector<std::unique_ptr<Running>> caps;
  // All three captures are started before the first is measured, so they share the input while
  // being judged. They are held by pointer because a Running, with its mutex, can't be moved.
  for (int k : {1, 10, 32}) caps.push_back(std::make_unique<Running>(kStageBox, k));
  const int want[] = {1, 10, 32};
  for (std::size_t i = 0; i < caps.size(); ++i) {
    SCOPED_TRACE(want[i]);
    ASSERT_GE(caps[i]->waitPackets(75), 75u) << errorText(caps[i]->waitEnd(0s));
    auto packets = caps[i]->packets();
    auto [channel, margin] =
        loudestChannel(decode(std::vector(packets.begin() + 25, packets.end())));
    EXPECT_EQ(channel, want[i]);
    EXPECT_GT(margin, 100);
  }
}

TEST_F(SoundServer, BadChannelsAreErrorsWithoutAPacket) {
  struct Case {
    std::int64_t channel;
    std::string want;
  } cases[] = {
      {0, "The audio input \"Stage Box 32\" has no channel 0: its channels are numbered from 1."},
      {-3, "The audio input \"Stage Box 32\" has no channel -3: its channels are numbered from 1."},
      {33, "The audio input \"Stage Box 32\" has no channel 33: it has only 32 channels."},
      {std::int64_t{1} << 40,
       "The audio input \"Stage Box 32\" has no channel 1099511627776: it has only 32 channels."},
  };
  // The description is learnt from the server before any of them.
  ASSERT_TRUE(AudioInputs(Scope::background()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    bool called = false;
    auto r = Capture(Scope::background(), kStageBox, c.channel, [&](const OpusPacket&) {
      called = true;
      return Result<void>();
    });
    EXPECT_EQ(errorText(r), c.want);
    EXPECT_FALSE(called);
  }
}

TEST_F(SoundServer, UnpluggedInputEndsTheCaptureAndComesBackWhenPluggedIn) {
  {
    // The block ends this capture and joins its thread before the retry below begins.
    Running cap(kStageBox, 3);
    ASSERT_GE(cap.waitPackets(10), 10u) << errorText(cap.waitEnd(0s));
    rig_->removeInput("stagebox");
    EXPECT_EQ(errorText(cap.waitEnd()),
              "The audio input \"Stage Box 32\" has gone away (it was unplugged or the sound "
              "server removed it).");
  }
  // A retry while it is still away fails the same way, at once.
  auto away =
      Capture(Scope::background(), kStageBox, 3, [](const OpusPacket&) { return Result<void>(); });
  EXPECT_NE(errorText(away).find("has gone away"), std::string::npos) << errorText(away);

  ASSERT_TRUE(rig_->addInput("stagebox", "Stage Box 32").ok());
  Running again(kStageBox, 3);
  ASSERT_GE(again.waitPackets(60), 60u) << errorText(again.waitEnd(0s));
  auto packets = again.packets();
  EXPECT_EQ(loudestChannel(decode(std::vector(packets.begin() + 10, packets.end()))).first, 3);
}

TEST_F(SoundServer, StoppedServerEndsTheCaptureAndARestartedOneServesAgain) {
  {
    Running cap(kStageBox, 5);
    ASSERT_GE(cap.waitPackets(10), 10u) << errorText(cap.waitEnd(0s));
    rig_->stopServer();
    EXPECT_EQ(errorText(cap.waitEnd()),
              "The audio input \"Stage Box 32\" stopped because the computer's sound server "
              "(PipeWire or PulseAudio) went away.");
  }
  auto none = DeviceChannels(Scope::background(), kStageBox);
  ASSERT_FALSE(none.ok());
  // The description is still known with the server gone: the message says "Stage Box 32", not the
  // source name.
  EXPECT_EQ(none.error().message(),
            "The audio input \"Stage Box 32\" can't be used because the computer's sound server "
            "(PipeWire or PulseAudio) isn't running.");
  auto listed = AudioInputs(Scope::background());
  ASSERT_TRUE(listed.ok()) << "no server is no error of the list";
  // Inputs from another backend may still be listed; only those belonging to the sound server must
  // be absent.
  for (const auto& in : *listed) EXPECT_FALSE(soundserver::owns(in.Name)) << in.Name;

  ASSERT_TRUE(rig_->startServer().ok());
  ASSERT_TRUE(rig_->addInput("stagebox", "Stage Box 32").ok());
  Running again(kStageBox, 5);
  ASSERT_GE(again.waitPackets(60), 60u) << errorText(again.waitEnd(0s));
  auto packets = again.packets();
  EXPECT_EQ(loudestChannel(decode(std::vector(packets.begin() + 10, packets.end()))).first, 5);
}

TEST_F(SoundServer, ASlowSinkHoldsUpOnlyItsOwnFeed) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> slowCalls{0};
  Scope scope = Scope::background().child();
  auto slow = std::async(std::launch::async, [&] {
    return Capture(scope, kStageBox, 1, [&](const OpusPacket&) -> Result<void> {
      ++slowCalls;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return {};
    });
  });
  // Once the slow feed is stuck in its sink, the other feed of the same input keeps going.
  for (int i = 0; i < 500 && slowCalls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slowCalls, 1);
  {
    Running fast(kStageBox, 2);
    EXPECT_GE(fast.waitPackets(100), 100u);
    // Still 1 after the other feed got its 100 packets: the slow sink is in its first call, so the
    // two feeds really did overlap.
    EXPECT_EQ(slowCalls, 1);
  }
  {
    std::lock_guard lock(mu);
    // Set under the lock so that the sink can't check the flag, miss the notification and then
    // sleep for good. It stays true, so later packets pass straight through.
    release = true;
  }
  cv.notify_all();
  // Cancelling alone would not free the sink, which waits on `release` and not on the scope; hence
  // the release comes first.
  scope.cancel();
  EXPECT_EQ(errorText(slow.get()), "context canceled");
}

TEST_F(SoundServer, StartAndCancelTwoHundredTimesLeavesNothingBehind) {
  // One capture first, so that whatever the libraries set up once is in the baseline.
  {
    Running warm(kStageBox, 1);
    ASSERT_GE(warm.waitPackets(2), 2u) << errorText(warm.waitEnd(0s));
  }
  const int threads = threadCount();
  const int fds = testing::openFdCount();
  for (int i = 0; i < 200; ++i) {
    Scope scope = Scope::background().child();
    std::atomic<bool> got{false};
    std::thread canceller([&] {
      // Every other cycle is cancelled before any audio came.
      if (i % 2 == 0) {
        // Gives up after about a second without audio, so that a capture delivering nothing is
        // still cancelled.
        for (int w = 0; w < 500 && !got; ++w) std::this_thread::sleep_for(2ms);
      }
      scope.cancel();
    });
    // Runs through the channels in turn: cycle 0 takes channel 1, cycle 31 channel 32, cycle 32
    // channel 1 again.
    auto r = Capture(scope, kStageBox, 1 + i % 32, [&](const OpusPacket&) -> Result<void> {
      got = true;
      return {};
    });
    // The canceller refers to this cycle's scope and flag, so it must finish before they go out of
    // scope.
    canceller.join();
    ASSERT_EQ(errorText(r), "context canceled") << "cycle " << i;
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(testing::openFdCount(), fds);
}

TEST_F(SoundServer, EveryDaemonAndInputEndsWithTheRig) {
  // Copied now, because the rig that supplies it is gone when the processes are searched for.
  const std::string dir = rig_->runtimeDir();
  EXPECT_FALSE(rig_->leftovers().empty()) << "the rig's processes carry its runtime directory";
  rig_.reset();
  std::vector<pid_t> left;
  // SIGKILL is delivered at once, but the kernel takes a moment to tear a process down.
  for (int i = 0; i < 100; ++i) {
    left = PipeWireRig::processesWith(dir);
    if (left.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes left";
}

// --- no server, and servers that misbehave ---

// A socket at the place of the server's, answering in its own way.
class FakeServer {
 public:
  // Silent accepts connections and keeps them open without replying; HangsUp closes each one as
  // soon as it is accepted.
  enum class Behaviour { Silent, HangsUp };
  explicit FakeServer(Behaviour b) : behaviour_(b) {
    char tmpl[] = "/tmp/belvane-fakepulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/pulse");
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/pulse/native";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The socket is listening before the environment points to it, so a client that finds it can
    // connect even before the thread accepts.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      std::abort();
    }
    runtimeDir_.emplace("XDG_RUNTIME_DIR", dir_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (behaviour_ == Behaviour::HangsUp) {
          ::close(c);
        } else {
          // Storing the descriptor keeps the connection open; otherwise the client would see a
          // hang-up. Only this thread touches the vector until it is joined.
          held_.emplace_back(c);
        }
      }
    });
  }
  ~FakeServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Works only after the shutdown, which on Linux makes the blocked accept4 fail and so ends the
    // thread's loop.
    thread_.join();
    runtimeDir_.reset();
    std::error_code ec;
    // The overload with an error code reports failure without throwing, as a destructor requires.
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Behaviour behaviour_;
  std::string dir_;
  std::optional<testsupport::EnvGuard> runtimeDir_;
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
  std::thread thread_;
};

TEST(SoundServerAbsent, NoServerIsAnEmptyListAndAClearErrorForTheStoredInput) {
  testsupport::TempDir dir("belvane-noserver");
  testsupport::EnvGuard runtimeDir("XDG_RUNTIME_DIR", dir.path());
  EXPECT_TRUE(soundserver::inputs(Scope::background()).empty());
  const std::string want =
      "The audio input \"nobody-home\" can't be used because the computer's sound server "
      "(PipeWire or PulseAudio) isn't running.";
  auto n = DeviceChannels(Scope::background(), "pulse:nobody-home");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), want);
  auto r = Capture(Scope::background(), "pulse:nobody-home", 1,
                   [](const OpusPacket&) { return Result<void>(); });
  EXPECT_EQ(errorText(r), want);
  // Nothing was started in its place.
  EXPECT_TRUE(PipeWireRig::processesWith(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "pulse/native"));
}

TEST(SoundServerAbsent, AServerThatHangsUpOrNeverAnswers) {
  {
    FakeServer fake(FakeServer::Behaviour::HangsUp);
    EXPECT_TRUE(soundserver::inputs(Scope::background()).empty());
    auto r = Capture(Scope::background(), "pulse:x", 1,
                     [](const OpusPacket&) { return Result<void>(); });
    // A server that closes the connection is reported like one that isn't there.
    EXPECT_NE(errorText(r).find("isn't running"), std::string::npos) << errorText(r);
  }
  {
    // The first call below runs into the full 10-second bound, so this block is slow by design.
    FakeServer fake(FakeServer::Behaviour::Silent);
    auto n = DeviceChannels(Scope::background(), "pulse:x");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(),
              "The computer's sound server didn't answer within 10 seconds, so the audio input "
              "\"x\" can't be used.");
    // Cancelling ends the wait at once rather than at the bound.
    Scope scope = Scope::background().child();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      scope.cancel();
    });
    auto r = Capture(scope, "pulse:x", 1, [](const OpusPacket&) { return Result<void>(); });
    canceller.join();
    // The text tells the two ends apart: a wait that reached its bound would have named the 10
    // seconds.
    EXPECT_EQ(errorText(r), "context canceled");
  }
}

}  // namespace
}  // namespace belvane
