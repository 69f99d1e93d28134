// SRTP and SRTCP of one direction of a connection, through libsrtp2: what we send is protected
// with our master key and salt, what the server sends (its receiver reports) is checked and
// decrypted with its own. The profile is the one DTLS negotiated, so its key and salt lengths
// come from it, never from a constant.
//
// Threads: one at a time per object (an srtp_t is not thread-safe). A connection keeps one for
// its RTP (the writer's thread, under the sender's lock) and one for each direction of its RTCP
// (the loop's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace belvane::rtc {

class Srtp {
 public:
  enum class Direction { Outbound, Inbound };

  // The lengths of a DTLS-SRTP protection profile (its number as RFC 5764 gives it, which is
  // also OpenSSL's and libsrtp2's).
  struct Lengths {
    std::size_t key = 0, salt = 0;
  };
  static Result<Lengths> lengthsOf(unsigned long profile);

  // `keyAndSalt`: the master key followed by the master salt, of the profile's lengths. The
  // caller clears its copy; libsrtp2 keeps (and at the end clears) its own.
  static Result<std::unique_ptr<Srtp>> Make(Direction direction, unsigned long profile,
                                            std::span<const std::uint8_t> keyAndSalt);
  ~Srtp();
  Srtp(const Srtp&) = delete;
  Srtp& operator=(const Srtp&) = delete;

  // What protection adds after an RTP packet, and after an RTCP packet (index and tag).
  std::size_t rtpOverhead() const { return rtpOverhead_; }
  std::size_t rtcpOverhead() const { return rtcpOverhead_; }

  // Outbound: protects the packet of `len` bytes at the front of `buf` in place; `buf` must have
  // room for the overhead after it. The protected length, or 0 when the packet is refused.
  std::size_t protectRtp(std::span<std::uint8_t> buf, std::size_t len);
  std::size_t protectRtcp(std::span<std::uint8_t> buf, std::size_t len);
  // Inbound: checks and decrypts an SRTCP packet in place. The plain length, or 0 when it is
  // refused (a wrong tag, a replay, too short).
  std::size_t unprotectRtcp(std::span<std::uint8_t> buf, std::size_t len);

 private:
  Srtp() = default;
  void* session_ = nullptr;  // srtp_t, kept out of the header
  std::size_t rtpOverhead_ = 0, rtcpOverhead_ = 0;
};

}  // namespace belvane::rtc
