// What a published track and its room session share: the sink the frames go to, and the
// session's end.
//
// Threads: any. The track's writer and the session (from the caller's thread and the loop's)
// reach it at the same time.
// Locks: mu guards every field. The session takes it while holding its own lock, never the
// reverse; no other lock of ours is taken while it is held. A write sends the frame on through
// the sending connection under it, on the writer's thread: ending the binding waits for a write
// under way.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/result.h"

namespace belvane::rtc {

// Where a published track's frames go: the sending connection's media path, run on the
// writer's thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One whole encoded frame lasting `durationNs`; `ptsNs` is the sum of the durations before it.
  virtual Result<void> send(std::span<const std::uint8_t> frame, std::uint64_t ptsNs,
                            std::uint64_t durationNs) = 0;
};

struct TrackBinding {
  std::mutex mu;
  std::shared_ptr<FrameSink> sink;  // held while published
  std::optional<Error> ended;
  std::uint64_t nextPts = 0;  // ns: the running sum of the durations written
  bool published = false;

  void end(const Error& why) {
    std::shared_ptr<FrameSink> old;
    {
      std::lock_guard lock(mu);
      if (!ended) ended = why;
      old = std::exchange(sink, nullptr);
    }
  }
};

}  // namespace belvane::rtc
