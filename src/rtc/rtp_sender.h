// The lean connection's sending side of one Opus track: each frame becomes one RTP packet (its
// timestamp the frame's start at the codec's clock rate), is SRTP-protected and sent with one
// system call, all on the writer's thread. Also what the connection's sender reports need: the
// counts and the last timestamp sent.
// Once ICE has chosen its pair and the component is ready, packets go straight to that pair's
// socket and address, so the writers of all rooms don't queue behind libnice's agent lock (one
// for every agent in the process, also taken by the loop's ICE work); until then, and where there
// is no plain socket (a relay), through the agent. The direct route sends on a duplicate of the
// socket's descriptor that the sender owns: the agent may close its own at any time (a receive
// error, a hang-up), and the number could then name anything the process opens next.
//
// Threads: send() on the track's writer (one at a time); arm(), route(), unroute(), detach() and
// stats() on the loop's thread.
// Locks: mu_ guards every field. send() holds it for the whole of one packet, including the send
// (the agent's takes libnice's agent lock); nothing else of ours is taken under it, and `broken`
// is called after it is released.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fd.h"
#include "rtc/srtp.h"
#include "rtc/track_binding.h"

namespace belvane::rtc {

class RtpSender final : public FrameSink {
 public:
  // No datagram of ours is larger, as the DTLS records: it crosses any link to the server whole.
  static constexpr std::size_t kMaxDatagram = 1200;

  // Sends one protected packet through the agent.
  using ViaAgent = std::function<void(std::span<const std::uint8_t>)>;
  // The direct route can no longer send: the connection is over.
  using Broken = std::function<void(const Error&)>;

  RtpSender(std::uint32_t ssrc, int payloadType, int clockRate);

  // From now on frames go out protected by `srtp`, through `viaAgent` until a route is given. The
  // agent must outlive the sender's use of it: detach() before it goes.
  void arm(std::unique_ptr<Srtp> srtp, ViaAgent viaAgent, Broken broken);
  // The chosen pair's socket and remote address: the sender sends on a duplicate of `fd` of its
  // own from now on (the previous route's is closed).
  Result<void> route(int fd, const sockaddr_storage& to, socklen_t toLen);
  // Back to sending through the agent; the route's descriptor is closed.
  void unroute();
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
  bool routed();

  std::uint32_t ssrc() const { return ssrc_; }
  int clockRate() const { return clockRate_; }

 private:
  const std::uint32_t ssrc_;
  const int payloadType_;
  const int clockRate_;
  const std::uint32_t tsBase_;

  std::mutex mu_;
  std::unique_ptr<Srtp> srtp_;
  ViaAgent viaAgent_;
  Broken broken_;
  UniqueFd fd_;  // the route's socket, our own duplicate; none: through the agent
  sockaddr_storage to_{};
  socklen_t toLen_ = 0;
  std::optional<Error> failed_;  // the direct route failed for good
  std::uint16_t seq_;
  bool first_ = true;
  Stats stats_;
  std::array<std::uint8_t, kMaxDatagram> buf_{};
};

// Tests only: the sequence number the next sender made starts from (to cross the wrap soon), or
// none for a random start as in production.
void setFirstSequenceForTesting(std::optional<std::uint16_t> seq);

}  // namespace belvane::rtc
