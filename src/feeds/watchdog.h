// The capture watchdog: an input that stops delivering (a driver that sends no more samples while
// the capture program keeps running) must not be shown as live for ever. Every capture backend is
// run through it, so the rule holds whichever backend captures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/scope.h"
#include "feeds/audio.h"

namespace belvane {

// Opening an input may take as long as its channel probe is allowed to.
inline constexpr Clock::duration kFirstPacketLimit = std::chrono::seconds(10);
// Between packets every 20 ms, this long without one is a stalled input, not a hiccup.
inline constexpr Clock::duration kSilenceLimit = std::chrono::seconds(3);

struct WatchdogLimits {
  Clock::duration firstPacket = kFirstPacketLimit;
  Clock::duration silence = kSilenceLimit;
};

// Runs `capture` under a child of `scope`. When no packet has reached the sink within the limits
// (the first packet counted from the start, each later one from the one before), the child is
// cancelled, which ends the capture and kills its process, and the result is an error naming
// `device`. A cancellation of `scope` itself still ends it with the scope's error. The sink's only
// added cost per packet is one clock read and one atomic store.
Result<void> captureWatched(const Scope& scope, const CaptureFn& capture, const std::string& device,
                            std::int64_t channel, const PacketSink& sink,
                            const WatchdogLimits& limits = {});

// The error of an input that stayed silent: for the first packet, or after one.
Error noSoundError(const std::string& device, Clock::duration limit, bool afterFirstPacket);

}  // namespace belvane
