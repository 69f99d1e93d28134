// The capture streams of the sound server backend on Linux, and libopus for their encoding.
//
// Threads: a capture shares one SharedInput per source: its reader thread owns the connection and
// the record stream of all the source's channels and copies each capture's channel into that
// capture's backlog; the SharedInput is owned by its captures (shared_ptr), and the last one to
// let go stops and joins the reader. Each capture waits for its frames, encodes and calls the
// sink on its own thread, so no capture waits for another.
#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "feeds/sound_server.h"
#include "feeds/sound_server_pulse_linux.h"
#include "platform/priority.h"

namespace belvane::soundserver {

namespace {

using namespace std::chrono_literals;
using pulse::Connection;
using pulse::kAnswerBound;
using pulse::OperationOwner;
using pulse::Outcome;

constexpr int kRate = 48000;
constexpr int kFrameSamples = kRate / 50;  // 20 ms
constexpr auto kFrameDuration = std::chrono::nanoseconds(20ms);
// The server hands over audio in fragments of this length; shorter costs wake-ups, longer adds
// latency before a 20 ms frame is complete.
constexpr int kFragmentSamples = kRate / 200;  // 5 ms
// A capture that falls behind (a busy computer, a slow sink) catches up from its backlog at full
// speed; one that is more than this behind drops its backlog and resumes with current audio.
constexpr std::size_t kMaxBacklogSamples = kRate;  // 1 s
// How long an ended stream's connection is given to show whether the server itself went away.
constexpr auto kGoingAwayGrace = 500ms;

// --- Opus, as the macOS command line encodes: mono, 48 kHz, 64 kb/s, low delay, VBR ---

class MonoEncoder {
 public:
  MonoEncoder() {
    int err = OPUS_OK;
    enc_ = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (err != OPUS_OK) enc_ = nullptr;
    if (enc_ == nullptr) return;
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc_, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc_, OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(10));
  }
  MonoEncoder(const MonoEncoder&) = delete;
  MonoEncoder& operator=(const MonoEncoder&) = delete;
  ~MonoEncoder() {
    if (enc_ != nullptr) opus_encoder_destroy(enc_);
  }
  bool ok() const { return enc_ != nullptr; }

  // One 20 ms frame into `out`.
  Result<void> encode(const float* frame, std::vector<std::uint8_t>& out) {
    out.resize(kMaxPacket);
    const opus_int32 n = opus_encode_float(enc_, frame, kFrameSamples, out.data(), kMaxPacket);
    if (n < 0) return Error(std::string("Opus encoding failed: ") + opus_strerror(n));
    out.resize(static_cast<std::size_t>(n));
    return {};
  }

 private:
  static constexpr int kMaxPacket = 4000;  // beyond the largest 20 ms packet (1275 bytes)
  OpusEncoder* enc_ = nullptr;
};

// --- one record stream per source, shared by its captures ---

class SharedInput {
 public:
  explicit SharedInput(std::string source)
      : source_(std::move(source)), life_(Scope::background().child()) {
    reader_ = std::thread([this] { run(); });
  }
  SharedInput(const SharedInput&) = delete;
  SharedInput& operator=(const SharedInput&) = delete;
  ~SharedInput() {
    life_.cancel();
    reader_.join();
  }

  // True once the stream has ended; a new capture then starts a new one.
  bool ended() {
    std::lock_guard lock(mu_);
    return state_ == State::Ended;
  }

  // Waits until the stream records (its channel count) or has ended (its error).
  Result<int> waitRecording(const Scope& scope) {
    std::unique_lock lock(mu_);
    scope.wait(cv_, lock, [&] { return state_ != State::Connecting; });
    if (auto cancelled = scope.err()) return *cancelled;
    if (state_ == State::Ended) return *error_;
    return channels_;
  }

  int attach(int channelIndex) {
    std::lock_guard lock(mu_);
    const int id = nextTap_++;
    taps_[id].channel = channelIndex;
    return id;
  }

  void detach(int id) {
    std::lock_guard lock(mu_);
    taps_.erase(id);
  }

  // Waits for the next whole frame of the tap and copies it to `frame`; false once the scope is
  // cancelled; the stream's error once it has ended.
  Result<bool> nextFrame(const Scope& scope, int id, float* frame) {
    std::unique_lock lock(mu_);
    Tap& tap = taps_.at(id);
    scope.wait(tap.ready, lock,
               [&] { return state_ == State::Ended || tap.backlog.size() >= kFrameSamples; });
    if (scope.cancelled()) return false;
    if (state_ == State::Ended) return *error_;
    std::copy_n(tap.backlog.begin(), kFrameSamples, frame);
    tap.backlog.erase(tap.backlog.begin(), tap.backlog.begin() + kFrameSamples);
    return true;
  }

 private:
  enum class State { Connecting, Recording, Ended };

  struct Tap {
    int channel = 0;
    std::vector<float> backlog;
    // Woken once a whole frame is there (or the stream ended), not on every fragment.
    std::condition_variable_any ready;
  };

  // Owns the pa_stream; disconnecting it first keeps the server from waiting on it.
  struct StreamOwner {
    pa_stream* s = nullptr;
    ~StreamOwner() {
      if (s == nullptr) return;
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
  };

  struct Removal {
    std::uint32_t index = PA_INVALID_INDEX;
    bool removed = false;
  };

  static void onSourceEvent(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx,
                            void* userdata) {
    auto* r = static_cast<Removal*>(userdata);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && idx == r->index) {
      r->removed = true;
    }
  }

  void run() {
    // Every capture of the source waits for this thread's copies.
    const Error err = [this] {
      RaisedWhileAlive raised;
      return record();
    }();
    std::lock_guard lock(mu_);
    state_ = State::Ended;
    error_ = err;
    cv_.notify_all();
    for (auto& [id, tap] : taps_) tap.ready.notify_all();
  }

  // Records until something ends it; returns why.
  Error record() {
    const auto deadline = Clock::now() + kAnswerBound;
    auto conn = pulse::connectFor(life_, deadline, source_);
    if (!conn) return conn.error();
    Connection& c = **conn;

    // Removal events are watched as well: a server may move a stream rather than end it.
    Removal removal;
    pa_context_set_subscribe_callback(c.context(), onSourceEvent, &removal);
    OperationOwner subscribed{
        pa_context_subscribe(c.context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)};

    auto info = pulse::lookUp(c, life_, deadline, source_);
    if (!info) return info.error();
    removal.index = info->index;

    // All of the source's channels with its own channel map, taken by index: the server neither
    // remixes nor reorders them, so channel k of the stream is channel k of the input.
    pa_channel_map map = info->map;
    const int channels = std::min<int>(map.channels, kMaxChannels);
    if (map.channels != channels || !pa_channel_map_valid(&map)) {
      pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_AUX);
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kRate,
                                      static_cast<std::uint8_t>(channels)};
    StreamOwner stream{pa_stream_new(c.context(), "Belvane capture", &sampleFormat, &map)};
    if (stream.s == nullptr) return stopped(source_, pa_strerror(pa_context_errno(c.context())));
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(frameBytes * kFragmentSamples);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMAP_CHANNELS);
    if (pa_stream_connect_record(stream.s, source_.c_str(), &attr, flags) < 0) {
      return stopped(source_, pa_strerror(pa_context_errno(c.context())));
    }
    auto streamEnded = [&] {
      const pa_stream_state_t st = pa_stream_get_state(stream.s);
      return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    };
    auto outcome = c.runUntil(life_, deadline, [&] {
      return streamEnded() || removal.removed || pa_stream_get_state(stream.s) == PA_STREAM_READY;
    });
    if (outcome == Outcome::Cancelled) return *life_.err();
    if (outcome == Outcome::TimedOut) return noAnswer(source_);
    if (outcome == Outcome::Failed) return serverLost(source_);
    if (removal.removed || streamEnded()) return whyEnded(c, removal.removed);
    {
      std::lock_guard lock(mu_);
      channels_ = channels;
      state_ = State::Recording;
      cv_.notify_all();
    }

    outcome = c.runUntil(life_, Clock::time_point::max(), [&] {
      return streamEnded() || removal.removed || !drain(stream.s, frameBytes);
    });
    if (outcome == Outcome::Cancelled) return *life_.err();
    if (outcome == Outcome::Failed) return serverLost(source_);
    return whyEnded(c, removal.removed);
  }

  // Why the stream ended, as the user sees it. A server that is going away may remove its
  // sources and end its streams before it drops the connection, and an unplugged input may end
  // them with any error: so give the connection a moment to fail, then ask whether the source is
  // still there.
  Error whyEnded(Connection& c, bool removed) {
    const int e = pa_context_errno(c.context());
    switch (c.runUntil(life_, Clock::now() + kGoingAwayGrace, [] { return false; })) {
      case Outcome::Cancelled:
        return *life_.err();
      case Outcome::Failed:
        return serverLost(source_);
      case Outcome::Done:
      case Outcome::TimedOut:
        break;
    }
    if (removed) return gone(source_);
    auto info = pulse::lookUp(c, life_, Clock::now() + kAnswerBound, source_);
    if (!info) return info.error();
    return stopped(source_, pa_strerror(e));
  }

  // Hands everything the server has delivered to the taps; false when reading failed.
  bool drain(pa_stream* s, std::size_t frameBytes) {
    while (true) {
      const std::size_t readable = pa_stream_readable_size(s);
      if (readable == static_cast<std::size_t>(-1)) return false;
      if (readable == 0) return true;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return false;
      if (bytes == 0) return true;
      // The client library keeps recorded data in whole frames, so `bytes` divides evenly.
      deliver(static_cast<const float*>(data), bytes / frameBytes, frameBytes / sizeof(float));
      pa_stream_drop(s);
    }
  }

  // Interleaved frames to every tap's backlog; a hole in the stream (no data) counts as silence.
  void deliver(const float* frames, std::size_t count, std::size_t channels) {
    std::lock_guard lock(mu_);
    for (auto& [id, tap] : taps_) {
      if (tap.backlog.size() + count > kMaxBacklogSamples) tap.backlog.clear();
      const std::size_t at = tap.backlog.size();
      tap.backlog.resize(at + count, 0.0f);
      if (frames != nullptr) {
        const float* in = frames + tap.channel;
        for (std::size_t i = 0; i < count; ++i, in += channels) tap.backlog[at + i] = *in;
      }
      if (tap.backlog.size() >= kFrameSamples) tap.ready.notify_one();
    }
  }

  const std::string source_;
  Scope life_;  // cancelled when the last capture lets go

  std::mutex mu_;                   // guards everything below
  std::condition_variable_any cv_;  // the state's changes
  State state_ = State::Connecting;
  std::optional<Error> error_;
  int channels_ = 0;
  std::map<int, Tap> taps_;
  int nextTap_ = 0;

  std::thread reader_;  // started last, joined by the destructor
};

// The running SharedInput of a source, or a new one. Held weakly: the captures own them.
std::shared_ptr<SharedInput> sharedInput(const std::string& source) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<SharedInput>> inputs;
  std::lock_guard lock(mu);
  for (auto it = inputs.begin(); it != inputs.end();) {
    it = it->second.expired() ? inputs.erase(it) : std::next(it);
  }
  auto& slot = inputs[source];
  if (auto running = slot.lock(); running && !running->ended()) return running;
  auto made = std::make_shared<SharedInput>(source);
  slot = made;
  return made;
}

}  // namespace

Result<void> capture(const Scope& scope, const std::string& device, std::int64_t channel,
                     const PacketSink& sink) {
  const std::string source = sourceOf(device).value_or(device);
  if (channel < 1) return *channelError(source, channel, 0);
  MonoEncoder encoder;
  if (!encoder.ok()) return Error("The Opus encoder could not be set up.");

  std::shared_ptr<SharedInput> input = sharedInput(source);
  auto count = input->waitRecording(scope);
  if (!count) return count.error();
  if (auto bad = channelError(source, channel, *count)) return *bad;

  struct Attached {
    SharedInput& input;
    int id;
    ~Attached() { input.detach(id); }
  } tap{*input, input->attach(static_cast<int>(channel - 1))};

  std::array<float, kFrameSamples> frame{};
  OpusPacket packet;
  packet.Duration = kFrameDuration;
  while (true) {
    auto got = input->nextFrame(scope, tap.id, frame.data());
    if (auto cancelled = scope.err()) return *cancelled;
    if (!got) return got.error();
    if (auto ok = encoder.encode(frame.data(), packet.Data); !ok) return ok;
    if (auto ok = sink(packet); !ok) {
      if (auto cancelled = scope.err()) return *cancelled;
      return ok;
    }
  }
}

}  // namespace belvane::soundserver
