// The lean connection's sending side of one Opus track: each frame becomes one RTP packet (its
// timestamp the frame's start at the codec's clock rate), is SRTP-protected and handed to the
// ICE agent, which sends it with one system call, all on the writer's thread. Also what the
// connection's sender reports need: the counts and the last timestamp sent.
//
// Threads: send() on the track's writer (one at a time); arm(), detach() and stats() on the
// loop's thread.
// Locks: mu_ guards every field. send() holds it for the whole of one packet, including the
// agent's send (which takes libnice's agent lock); nothing else of ours is taken under it.
#pragma once

#include <nice/agent.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rtc/srtp.h"
#include "rtc/track_binding.h"

namespace belvane::rtc {

class RtpSender final : public FrameSink {
 public:
  RtpSender(std::uint32_t ssrc, int payloadType, int clockRate);

  // From now on frames go out through `agent`'s `stream`, protected by `srtp`. The agent must
  // outlive the sender's use of it: detach() before it goes.
  void arm(NiceAgent* agent, guint stream, std::unique_ptr<SrtpProtect> srtp);
  // No frame goes out any more; waits for a send under way.
  void detach();

  // Frames before arm() are dropped: the connection is not up yet.
  Result<void> send(std::span<const std::uint8_t> frame, std::uint64_t ptsNs,
                    std::uint64_t durationNs) override;

  struct Stats {
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;     // payload bytes
    std::uint32_t lastTs = 0;     // RTP timestamp of the last packet
    std::int64_t lastSentUs = 0;  // its monotonic time
  };
  Stats stats();

  std::uint32_t ssrc() const { return ssrc_; }
  int clockRate() const { return clockRate_; }

 private:
  const std::uint32_t ssrc_;
  const int payloadType_;
  const int clockRate_;
  const std::uint32_t tsBase_;

  std::mutex mu_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::unique_ptr<SrtpProtect> srtp_;
  std::uint16_t seq_;
  bool first_ = true;
  Stats stats_;
  std::array<std::uint8_t, 1500> buf_{};
};

}  // namespace belvane::rtc
