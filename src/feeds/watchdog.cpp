#include "feeds/watchdog.h"

#include "core/log.h"

namespace belvane {

namespace {

std::string secondsText(Clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  return format(seconds == 1 ? "%v second" : "%v seconds", seconds);
}

}  // namespace

Error noSoundError(const std::string& device, Clock::duration limit, bool afterFirstPacket) {
  if (afterFirstPacket) {
    return Error(format("No sound has come from %q for %s.", device, secondsText(limit)));
  }
  return Error(format("No sound has come from %q in the %s since it was opened.", device,
                      secondsText(limit)));
}

Result<void> captureWatched(const Scope& scope, const CaptureFn& capture, const std::string& device,
                            std::int64_t channel, const PacketSink& sink,
                            const WatchdogLimits& limits) {
  // The shared deadline timer watches the capture: no thread of its own per feed.
  const Scope watched = scope.withMovableDeadline(Clock::now() + limits.firstPacket);
  // Written and read only on this task: the sink runs where the capture was called.
  bool delivered = false;
  const PacketSink watchedSink = [&](const OpusPacket& packet) -> Result<void> {
    watched.moveDeadline(Clock::now() + limits.silence);
    delivered = true;
    return sink(packet);
  };
  Result<void> result = capture(watched, device, channel, watchedSink);

  // A stopped feed ends with its own cancellation, never with the watchdog's verdict.
  if (auto cancelled = scope.err()) return *cancelled;
  if (watched.reason() == CancelReason::DeadlineExceeded) {
    return noSoundError(device, delivered ? limits.silence : limits.firstPacket, delivered);
  }
  return result;
}

}  // namespace belvane
