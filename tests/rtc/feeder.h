// A capture of the stand-in's soundcard feeding a track on a thread of its own, stopped and
// joined however its test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/result.h"
#include "core/scope.h"
#include "feeds/audio.h"
#include "rtc/room.h"

namespace belvane::rig {

// Channel k of the stand-in's soundcard carries k x 200 Hz; a capture of it feeds the track.
class Feeder {
 public:
  Feeder(rtc::LocalSampleTrack& track, std::int64_t channel)
      : scope_(Scope::background().child()), thread_([this, &track, channel] {
          auto r = Capture(scope_, "Dante Virtual Soundcard", channel, [&](const OpusPacket& p) {
            auto w = track.WriteSample({p.Data, p.Duration});
            if (w.ok()) ++written_;
            return w;
          });
          std::lock_guard lock(mu_);
          end_ = r.ok() ? Error("ok?") : r.error();
        }) {}
  ~Feeder() { stop(); }
  void stop() {
    scope_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  int written() const { return written_; }
  std::optional<Error> end() {
    std::lock_guard lock(mu_);
    return end_;
  }
  // Waits for the capture to end by itself.
  std::optional<Error> waitEnd(Clock::duration within) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (auto e = end()) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  Scope scope_;
  std::atomic<int> written_{0};
  std::mutex mu_;
  std::optional<Error> end_;
  std::thread thread_;
};

}  // namespace belvane::rig
