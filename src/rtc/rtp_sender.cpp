/*
 * Turns frames into packets in one reusable member buffer: the header is written in front of the
 * payload, the whole is encrypted in place, and the result goes to a socket or to libnice. The
 * loop's calls arm(), route() and detach() change where send() delivers, and mu_ makes each change
 * fall between two packets. Sequence number and marker move on only when a packet has been handed
 * over.
 */
#include "rtc/rtp_sender.h"

#include <openssl/rand.h>

#include <cstring>

namespace belvane::rtc {

namespace {

std::uint32_t random32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

// Masking with 0x7fff starts the sequence between 0 and 32767, so at least 32768 packets go out
// before the first wrap.
RtpSender::RtpSender(std::uint32_t ssrc, int payloadType, int clockRate)
    : ssrc_(ssrc),
      payloadType_(payloadType),
      clockRate_(clockRate),
      tsBase_(random32()),
      // Random starts, as RTP asks; the first half leaves room before the counter wraps.
      seq_(static_cast<std::uint16_t>(random32() & 0x7fff)) {}

void RtpSender::arm(NiceAgent* agent, guint stream, std::unique_ptr<SrtpProtect> srtp) {
  std::lock_guard lock(mu_);
  agent_ = agent;
  stream_ = stream;
  srtp_ = std::move(srtp);
}

void RtpSender::route(int fd, const sockaddr_storage& to, socklen_t toLen) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  to_ = to;
  toLen_ = toLen;
}

// Clearing the route as well keeps a later arm() from sending to a socket number the old agent may
// have closed.
void RtpSender::detach() {
  std::lock_guard lock(mu_);
  agent_ = nullptr;
  srtp_.reset();
  fd_ = -1;
}

Result<void> RtpSender::send(std::span<const std::uint8_t> frame, std::uint64_t ptsNs,
                             std::uint64_t) {
  constexpr std::size_t kHeader = 12;
  // buf_ has a fixed size, so this check needs no lock. It leaves room for the header and for what
  // protect() appends.
  if (frame.size() + kHeader + SrtpProtect::kRtpOverhead > buf_.size()) {
    return Error("the track couldn't take the frame: it is too large for one packet");
  }
  std::lock_guard lock(mu_);
  if (agent_ == nullptr || !srtp_) return {};
  // The product is taken in 128 bits because at 48000 Hz a 64-bit one would overflow after about
  // 4.4 days. A frame starting at 20 ms gives 20000000 * 48000 / 1000000000 = 960 ticks past
  // tsBase_; the cast to 32 bits lets the timestamp wrap.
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
  std::size_t n = srtp_->protect(buf_, kHeader + frame.size());
  if (n == 0) return Error("the track couldn't take the frame: it couldn't be encrypted");
  // Like any UDP send, a packet the system can't take now is lost, not retried.
  if (fd_ >= 0) {
    (void)::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&to_), toLen_);
  } else {
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(p));
  }
  first_ = false;
  ++seq_;
  ++stats_.packets;
  stats_.octets += static_cast<std::uint32_t>(frame.size());
  stats_.lastTs = ts;
  stats_.lastSentUs = g_get_monotonic_time();
  return {};
}

RtpSender::Stats RtpSender::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace belvane::rtc
