/*
 * Turns encoded frames into SRTP packets and sends them on a duplicate of the chosen pair's socket
 * or through the ICE agent. arm() opens the way, route() and unroute() switch between the two
 * paths, and detach() closes both; without keys or an agent a frame is dropped and reported as a
 * success. One mutex covers the buffer, the counters and the path, so a switch falls between two
 * packets. A direct socket that breaks leaves a lasting error for later sends.
 */
#include "rtc/rtp_sender.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace belvane::rtc {

namespace {

constexpr std::size_t kHeader = 12;

std::uint32_t random32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// -1: none set.
std::atomic<int> firstSequenceForTesting{-1};

std::uint16_t firstSequence() {
  const int fixed = firstSequenceForTesting.load();
  if (fixed >= 0) return static_cast<std::uint16_t>(fixed);
  // Random starts, as RTP asks; the first half leaves room before the counter wraps.
  return static_cast<std::uint16_t>(random32() & 0x7fff);
}

}  // namespace

void setFirstSequenceForTesting(std::optional<std::uint16_t> seq) {
  firstSequenceForTesting = seq ? static_cast<int>(*seq) : -1;
}

RtpSender::RtpSender(std::uint32_t ssrc, int payloadType, int clockRate)
    : ssrc_(ssrc),
      payloadType_(payloadType),
      clockRate_(clockRate),
      tsBase_(random32()),
      seq_(firstSequence()) {}

void RtpSender::arm(std::unique_ptr<Srtp> srtp, ViaAgent viaAgent, Broken broken) {
  std::lock_guard lock(mu_);
  srtp_ = std::move(srtp);
  viaAgent_ = std::move(viaAgent);
  broken_ = std::move(broken);
}

Result<void> RtpSender::route(int fd, const sockaddr_storage& to, socklen_t toLen) {
  // Our own descriptor of the same socket, which nobody else can close.
  UniqueFd own(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  std::lock_guard lock(mu_);
  if (!own) {
    // A failed duplicate drops the previous route as well, so frames go back through the agent.
    fd_.reset();
    return Error(std::string("couldn't take the media connection's socket: ") +
                 std::strerror(errno));
  }
  fd_ = std::move(own);
  to_ = to;
  toLen_ = toLen;
  return {};
}

void RtpSender::unroute() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

void RtpSender::detach() {
  std::lock_guard lock(mu_);
  viaAgent_ = nullptr;
  broken_ = nullptr;
  srtp_.reset();
  fd_.reset();
}

bool RtpSender::routed() {
  std::lock_guard lock(mu_);
  return fd_.valid();
}

Result<void> RtpSender::send(std::span<const std::uint8_t> frame, std::uint64_t ptsNs,
                             std::uint64_t) {
  Broken tell;
  Error why;
  {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    if (!srtp_ || !viaAgent_) return {};
    // Protection lengthens the packet, so the frame gets what is left of the datagram: with an
    // overhead of 16 that would be 1200 - 12 - 16 = 1172 bytes.
    const std::size_t room = kMaxDatagram - kHeader - srtp_->rtpOverhead();
    if (frame.size() > room) {
      // Opus frames of the capture's rates are far smaller: this one is the capture's fault.
      return Error(
          format("the capture gave an audio frame of %d bytes, more than one packet carries (%d)",
                 frame.size(), room));
    }
    // At 48000 Hz a 64-bit product would overflow after about four days, hence 128 bits. A pts of
    // 20 ms gives 20000000 * 48000 / 1000000000 = 960 ticks above the random base. Working from
    // the absolute pts keeps rounding errors from adding up, and the cast wraps the sum at 32 bits
    // as RTP timestamps do.
    const auto ts = static_cast<std::uint32_t>(
        tsBase_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(ptsNs) *
                                             static_cast<unsigned>(clockRate_) / 1000000000u));
    std::uint8_t* p = buf_.data();
    p[0] = 0x80;
    // The marker opens a talkspurt: here, the stream.
    p[1] = static_cast<std::uint8_t>((first_ ? 0x80 : 0) | (payloadType_ & 0x7f));
    p[2] = static_cast<std::uint8_t>(seq_ >> 8);
    p[3] = static_cast<std::uint8_t>(seq_);
    p[4] = static_cast<std::uint8_t>(ts >> 24);
    p[5] = static_cast<std::uint8_t>(ts >> 16);
    p[6] = static_cast<std::uint8_t>(ts >> 8);
    p[7] = static_cast<std::uint8_t>(ts);
    p[8] = static_cast<std::uint8_t>(ssrc_ >> 24);
    p[9] = static_cast<std::uint8_t>(ssrc_ >> 16);
    p[10] = static_cast<std::uint8_t>(ssrc_ >> 8);
    p[11] = static_cast<std::uint8_t>(ssrc_);
    std::memcpy(p + kHeader, frame.data(), frame.size());
    // Protects in place and gives the new length, so the whole of buf_ is passed to leave room for
    // the added bytes.
    std::size_t n = srtp_->protectRtp(buf_, kHeader + frame.size());
    if (n == 0) return Error("the track couldn't take the frame: it couldn't be encrypted");
    bool sent = true;
    if (fd_) {
      ssize_t r = ::sendto(fd_.get(), p, n, 0, reinterpret_cast<const sockaddr*>(&to_), toLen_);
      const int e = errno;
      // Like any UDP send, a packet the system can't take now is lost, not retried; but a
      // socket that is gone or refused by the server's side ends the connection.
      if (r < 0 && (e == EBADF || e == ENOTSOCK || e == ECONNREFUSED)) {
        why = Error(std::string("the media connection to the server broke (") + std::strerror(e) +
                    ")");
        failed_ = why;
        fd_.reset();
        // Moved out to be called once mu_ is released: a callback that led to detach() would
        // deadlock under the lock. Clearing broken_ keeps it from being called twice.
        tell = std::move(broken_);
        broken_ = nullptr;
        sent = false;
      }
    } else {
      viaAgent_({p, n});
    }
    // A packet the system couldn't take counts too: its sequence number is used up, so the
    // receiver sees the loss as a gap.
    if (sent) {
      first_ = false;
      ++seq_;
      ++stats_.packets;
      stats_.octets += static_cast<std::uint32_t>(frame.size());
      stats_.lastTs = ts;
      stats_.lastSentUs = g_get_monotonic_time();
    }
  }
  if (tell) tell(why);
  // An empty message means that the route didn't break during this call.
  if (!why.message().empty()) return why;
  return {};
}

RtpSender::Stats RtpSender::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace belvane::rtc
