// The lean connection's sending side of one Opus track: each frame becomes one RTP packet (its
// timestamp the frame's start at the codec's clock rate), is SRTP-protected and sent with one
// system call, all on the writer's thread. Also what the connection's sender reports need: the
// counts and the last timestamp sent.
// Once ICE has chosen its pair, packets go straight to that pair's socket and address, so the
// writers of all rooms don't queue behind libnice's agent lock (one for every agent in the
// process, also taken by the loop's ICE work); until then, and where there is no plain socket
// (a relay), through the agent.
//
// Threads: send() on the track's writer (one at a time); arm(), route(), detach() and stats()
// on the loop's thread.
// Locks: mu_ guards every field. send() holds it for the whole of one packet, including the send
// (the agent's takes libnice's agent lock); nothing else of ours is taken under it.
#pragma once

#include <nice/agent.h>
#include <sys/socket.h>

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
  // The chosen pair's socket and remote address, or none (`fd` -1): the agent then sends. The
  // socket is the agent's and must stay open while it is the route: route() again or detach()
  // before the agent closes it.
  void route(int fd, const sockaddr_storage& to, socklen_t toLen);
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
  int fd_ = -1;  // the route's socket; -1: through the agent
  sockaddr_storage to_{};
  socklen_t toLen_ = 0;
  std::uint16_t seq_;
  bool first_ = true;
  Stats stats_;
  std::array<std::uint8_t, 1500> buf_{};
};

}  // namespace belvane::rtc
