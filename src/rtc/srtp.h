// SRTP and SRTCP protection of what we send, with AES_CM_128_HMAC_SHA1_80 (the profile every
// WebRTC peer offers), through OpenSSL's AES and HMAC: the master key and salt of our direction
// in, session keys derived as the protocol says, each packet encrypted in place and its
// authentication tag appended.
//
// Threads: one at a time per object. A connection keeps one for its RTP (the writer's thread)
// and one for its RTCP (the loop's).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace belvane::rtc {

class SrtpProtect {
 public:
  enum class Kind { Rtp, Rtcp };
  static constexpr std::size_t kRtpOverhead = 10;       // the tag
  static constexpr std::size_t kRtcpOverhead = 4 + 10;  // the E flag and index, the tag

  static Result<std::unique_ptr<SrtpProtect>> Make(Kind kind,
                                                   std::span<const std::uint8_t, 16> masterKey,
                                                   std::span<const std::uint8_t, 14> masterSalt);
  ~SrtpProtect();
  SrtpProtect(const SrtpProtect&) = delete;
  SrtpProtect& operator=(const SrtpProtect&) = delete;

  // Protects the packet of `len` bytes at the front of `buf` in place; `buf` must have room for
  // the overhead after it. The protected length, or 0 for a packet too short or too long.
  std::size_t protect(std::span<std::uint8_t> buf, std::size_t len);

 private:
  SrtpProtect() = default;
  bool keystreamXor(std::uint8_t* data, std::size_t len, const std::uint8_t iv[16]);
  bool tag(const std::uint8_t* data, std::size_t len, const std::uint8_t trailer[4],
           std::uint8_t out[10]);

  Kind kind_ = Kind::Rtp;
  std::array<std::uint8_t, 14> salt_{};
  EVP_CIPHER_CTX* aes_ = nullptr;
  EVP_MAC* macAlg_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  // RTP: the rollover counter and the last sequence number sent.
  std::uint32_t roc_ = 0;
  std::uint16_t lastSeq_ = 0;
  bool sent_ = false;
  // RTCP: the index of the next packet.
  std::uint32_t rtcpIndex_ = 0;
};

}  // namespace belvane::rtc
