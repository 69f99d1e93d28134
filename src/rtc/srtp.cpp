/*
 * Encrypts outgoing RTP and RTCP and decrypts incoming RTCP through a libsrtp2 session that serves
 * one direction. Make checks the profile and key size, creates the session and asks how many bytes
 * protection may add; the protect methods demand that much spare room in the buffer. Packets are
 * changed in place, and the result is the new length, or 0 on any failure, when the buffer must
 * not be used as a packet.
 */
#include "rtc/srtp.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>
#include <mutex>
#include <vector>

namespace belvane::rtc {

namespace {

// libsrtp2's crypto kernel is process-wide: set up once, and never shut down, since another
// library in the process may use it too.
bool srtpReady() {
  // Callers that arrive during the first setup wait for it to finish. A failure is remembered and
  // not tried again.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
  return ok;
}

srtp_t session(void* s) { return static_cast<srtp_t>(s); }

// Guards the casts to srtp_profile_t in lengthsOf and Make; a new profile must be listed here
// before either accepts it.
bool known(unsigned long profile) {
  switch (profile) {
    case srtp_profile_aes128_cm_sha1_80:
    case srtp_profile_aes128_cm_sha1_32:
    case srtp_profile_aead_aes_128_gcm:
    case srtp_profile_aead_aes_256_gcm:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Srtp::Lengths> Srtp::lengthsOf(unsigned long profile) {
  if (!known(profile)) {
    return Error("the media server agreed to an encryption profile this client doesn't know");
  }
  const auto p = static_cast<srtp_profile_t>(profile);
  return Lengths{srtp_profile_get_master_key_length(p), srtp_profile_get_master_salt_length(p)};
}

Result<std::unique_ptr<Srtp>> Srtp::Make(Direction direction, unsigned long profile,
                                         std::span<const std::uint8_t> keyAndSalt) {
  auto lengths = lengthsOf(profile);
  if (!lengths.ok()) return lengths.error();
  // The span holds the key followed by the salt: 16 + 14 = 30 bytes for aes128_cm_sha1_80, 32 + 12
  // = 44 for aead_aes_256_gcm.
  if (keyAndSalt.size() != lengths->key + lengths->salt) {
    return Error("couldn't set up the media encryption: the key doesn't fit its profile");
  }
  if (!srtpReady()) return Error("couldn't set up the media encryption (libsrtp2)");
  // Zeroing leaves the next pointer null, which ends libsrtp2's policy list after this entry.
  srtp_policy_t policy{};
  const auto p = static_cast<srtp_profile_t>(profile);
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p) != srtp_err_status_ok) {
    return Error("couldn't set up the media encryption for its profile");
  }
  // The wildcard lets one session take streams of any SSRC, but in the chosen direction only.
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp2 reads the key through a non-const pointer; our copy is cleared on every path.
  std::vector<std::uint8_t> key(keyAndSalt.begin(), keyAndSalt.end());
  policy.key = key.data();
  policy.window_size = 1024;
  // Protecting the same sequence number twice fails, so protectRtp returns 0 for a repeat.
  policy.allow_repeat_tx = 0;
  std::unique_ptr<Srtp> s(new Srtp());
  srtp_t made = nullptr;
  const srtp_err_status_t created = srtp_create(&made, &policy);
  OPENSSL_cleanse(key.data(), key.size());
  if (created != srtp_err_status_ok) return Error("couldn't set up the media encryption");
  // From here the destructor frees the session, so the error return below needs no cleanup of its
  // own.
  s->session_ = made;
  std::uint32_t rtp = 0, rtcp = 0;
  // The zeros mean that no key identifier is added. For aes128_cm_sha1_80 this gives 10 bytes for
  // RTP and 10 + 4 = 14 for RTCP.
  if (srtp_get_protect_trailer_length(made, 0, 0, &rtp) != srtp_err_status_ok ||
      srtp_get_protect_rtcp_trailer_length(made, 0, 0, &rtcp) != srtp_err_status_ok) {
    return Error("couldn't set up the media encryption");
  }
  s->rtpOverhead_ = rtp;
  s->rtcpOverhead_ = rtcp;  // the E flag and index word included
  return s;
}

Srtp::~Srtp() {
  if (session_ != nullptr) srtp_dealloc(session(session_));
}

std::size_t Srtp::protectRtp(std::span<std::uint8_t> buf, std::size_t len) {
  // len is the packet and buf the whole room: 1200 bytes with an overhead of 10 need at least
  // 1210. An RTP header takes 12 bytes, and libsrtp2 counts in int.
  if (len < 12 || len + rtpOverhead_ > buf.size() || buf.size() > INT_MAX) return 0;
  int n = static_cast<int>(len);
  if (srtp_protect(session(session_), buf.data(), &n) != srtp_err_status_ok) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t Srtp::protectRtcp(std::span<std::uint8_t> buf, std::size_t len) {
  if (len < 8 || len + rtcpOverhead_ > buf.size() || buf.size() > INT_MAX) return 0;
  int n = static_cast<int>(len);
  if (srtp_protect_rtcp(session(session_), buf.data(), &n) != srtp_err_status_ok) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t Srtp::unprotectRtcp(std::span<std::uint8_t> buf, std::size_t len) {
  // Needs no spare room, since the packet shrinks: 114 bytes become 100 with a 14-byte trailer. A
  // packet that fails authentication or was already received gives 0.
  if (len < 8 || len > buf.size() || len > INT_MAX) return 0;
  int n = static_cast<int>(len);
  if (srtp_unprotect_rtcp(session(session_), buf.data(), &n) != srtp_err_status_ok) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace belvane::rtc
