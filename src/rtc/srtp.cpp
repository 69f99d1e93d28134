/*
 * Derives the session keys for one kind of packet from the master key and salt, then protects
 * packets in place. Make() loads the keys into long-lived cipher and MAC contexts, so each packet
 * costs only a new IV and a MAC restart. protect() builds that IV from the salt, the SSRC and a
 * packet index, encrypts, and then authenticates the encrypted bytes. The index comes from
 * counters in the object, so packets must pass through in sending order.
 */
#include "rtc/srtp.h"

#include <openssl/core_names.h>

#include <cstring>

#include "rtc/bytes.h"

namespace belvane::rtc {

namespace {

// Labels of the key derivation.
constexpr std::uint8_t kRtpCipherKey = 0, kRtpAuthKey = 1, kRtpSalt = 2;
constexpr std::uint8_t kRtcpCipherKey = 3, kRtcpAuthKey = 4, kRtcpSalt = 5;

// AES in counter mode over `len` zero bytes from `iv`: the keystream.
bool aesCm(const std::uint8_t key[16], const std::uint8_t iv[16], std::uint8_t* out,
           std::size_t len) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return false;
  // Encrypting zeros leaves the bare keystream, here with `out` as both input and output.
  std::memset(out, 0, len);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &n, out, static_cast<int>(len)) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The session key of `label` from the master key and salt (key derivation rate 0).
bool derive(std::span<const std::uint8_t, 16> masterKey, std::span<const std::uint8_t, 14> salt,
            std::uint8_t label, std::uint8_t* out, std::size_t len) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv, salt.data(), 14);
  // The label sits just before a 48-bit index in bytes 8 to 13, which is zero at this derivation
  // rate. Bytes 14 and 15 are the block counter: the 20-byte key takes blocks 0 and 1.
  iv[7] ^= label;
  return aesCm(masterKey.data(), iv, out, len);
}

}  // namespace

Result<std::unique_ptr<SrtpProtect>> SrtpProtect::Make(
    Kind kind, std::span<const std::uint8_t, 16> masterKey,
    std::span<const std::uint8_t, 14> masterSalt) {
  std::unique_ptr<SrtpProtect> p(new SrtpProtect());
  p->kind_ = kind;
  const bool rtp = kind == Kind::Rtp;
  std::uint8_t cipherKey[16], authKey[20];
  if (!derive(masterKey, masterSalt, rtp ? kRtpCipherKey : kRtcpCipherKey, cipherKey, 16) ||
      !derive(masterKey, masterSalt, rtp ? kRtpAuthKey : kRtcpAuthKey, authKey, 20) ||
      !derive(masterKey, masterSalt, rtp ? kRtpSalt : kRtcpSalt, p->salt_.data(), 14)) {
    return Error("couldn't derive the media keys");
  }
  // Owned by `p` from here on, so the destructor frees them on an early return; OpenSSL's free
  // functions accept null.
  p->aes_ = EVP_CIPHER_CTX_new();
  p->macAlg_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  p->mac_ = p->macAlg_ != nullptr ? EVP_MAC_CTX_new(p->macAlg_) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The cipher gets its key but no IV yet; keystreamXor() supplies one per packet.
  if (p->aes_ == nullptr || p->mac_ == nullptr ||
      EVP_EncryptInit_ex(p->aes_, EVP_aes_128_ctr(), nullptr, cipherKey, nullptr) != 1 ||
      EVP_MAC_init(p->mac_, authKey, sizeof authKey, params) != 1) {
    return Error("couldn't set up the media encryption");
  }
  OPENSSL_cleanse(cipherKey, sizeof cipherKey);
  OPENSSL_cleanse(authKey, sizeof authKey);
  return p;
}

SrtpProtect::~SrtpProtect() {
  EVP_CIPHER_CTX_free(aes_);
  EVP_MAC_CTX_free(mac_);
  EVP_MAC_free(macAlg_);
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

bool SrtpProtect::keystreamXor(std::uint8_t* data, std::size_t len, const std::uint8_t iv[16]) {
  int n = 0;
  // Null cipher and key keep those already loaded; the new IV restarts the counter.
  return EVP_EncryptInit_ex(aes_, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(aes_, data, &n, data, static_cast<int>(len)) == 1;
}

bool SrtpProtect::tag(const std::uint8_t* data, std::size_t len, const std::uint8_t trailer[4],
                      std::uint8_t out[10]) {
  // Same key again: the context keeps it.
  std::uint8_t full[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, data, len) != 1 ||
      (trailer != nullptr && EVP_MAC_update(mac_, trailer, 4) != 1) ||
      EVP_MAC_final(mac_, full, &n, sizeof full) != 1 || n < 10) {
    return false;
  }
  // HMAC-SHA1 yields 20 bytes, of which the first 10 are the tag.
  std::memcpy(out, full, 10);
  return true;
}

// A 0 can also come from a failed OpenSSL call, after the payload was encrypted or a counter
// moved, so the buffer must not be sent or protected again.
std::size_t SrtpProtect::protect(std::span<std::uint8_t> buf, std::size_t len) {
  std::uint8_t* p = buf.data();
  std::uint8_t iv[16] = {};
  std::memcpy(iv, salt_.data(), 14);
  if (kind_ == Kind::Rtp) {
    if (len < 12 || len + kRtpOverhead > buf.size()) return 0;
    // The header stays readable but is authenticated. A first byte of 0x92 means two CSRCs and an
    // extension: 12 + 8 = 20, and an extension of one word makes it 20 + 4 + 4 = 28.
    std::size_t header = 12 + 4u * (p[0] & 0x0f);
    if ((p[0] & 0x10) != 0) {
      if (len < header + 4) return 0;
      header += 4 + 4u * (static_cast<std::size_t>(p[header + 2]) << 8 | p[header + 3]);
    }
    // Also keeps len - header from wrapping below zero when the extension claims more than the
    // packet holds.
    if (len < header) return 0;
    // After 65535 a 0 differs by more than 0x8000, so the rollover counter goes up; 9 after 10
    // leaves it alone.
    const std::uint16_t seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    // Sent in order: the sequence number only ever wraps forwards.
    if (sent_ && seq < lastSeq_ && lastSeq_ - seq > 0x8000) ++roc_;
    sent_ = true;
    lastSeq_ = seq;
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[8 + i];  // SSRC
    std::uint8_t index[6] = {static_cast<std::uint8_t>(roc_ >> 24),
                             static_cast<std::uint8_t>(roc_ >> 16),
                             static_cast<std::uint8_t>(roc_ >> 8),
                             static_cast<std::uint8_t>(roc_),
                             p[2],
                             p[3]};
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= index[i];
    if (!keystreamXor(p + header, len - header, iv)) return 0;
    std::uint8_t roc[4];
    put32(roc, roc_);
    // The rollover counter enters the MAC without being written to the packet.
    if (!tag(p, len, roc, p + len)) return 0;
    return len + kRtpOverhead;
  }
  if (len < 8 || len + kRtcpOverhead > buf.size()) return 0;
  const std::uint32_t index = rtcpIndex_;
  // Advanced before anything can fail, so an index isn't used for two packets. It has 31 bits, as
  // the top one carries the encryption flag.
  rtcpIndex_ = (rtcpIndex_ + 1) & 0x7fffffff;
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[4 + i];  // the sender's SSRC
  std::uint8_t idx[4];
  put32(idx, index);
  // A 32-bit index fills the low four of the six index bytes.
  for (int i = 0; i < 4; ++i) iv[10 + i] ^= idx[i];
  if (!keystreamXor(p + 8, len - 8, iv)) return 0;
  put32(p + len, 0x80000000u | index);  // encrypted, and its index
  // The index word, 0x80000005 for index 5, is already in the packet, so the MAC covers len + 4
  // bytes and needs no trailer.
  if (!tag(p, len + 4, nullptr, p + len + 4)) return 0;
  return len + kRtcpOverhead;
}

}  // namespace belvane::rtc
