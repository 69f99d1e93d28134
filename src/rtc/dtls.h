// One DTLS 1.2 association over a peer connection's ICE transport, through OpenSSL: a
// self-signed certificate of its own, the peer's certificate checked during the handshake against
// the fingerprints its session description gave (a mismatch ends it with a fatal alert), no
// renegotiation, and the SRTP keys of the negotiated profile exported once the handshake is done.
// It owns no socket and no timer: datagrams come in through receive() and leave through the
// `send` function, and the owner runs handleTimeout() when timeoutMs() says.
//
// Threads: one at a time (the loop's); `send` and `data` are called on that thread, from within
// the calls.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "rtc/sdp.h"

namespace belvane::rtc {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

class Dtls {
 public:
  enum class Role { Client, Server };
  enum class State { Handshaking, Connected, Failed, Closed };

  // The master key and salt of each direction (key then salt, of the profile's lengths), and the
  // profile's number (RFC 5764). Cleared when it goes.
  struct SrtpKeys {
    unsigned long profile = 0;
    std::vector<std::uint8_t> local, remote;
    SrtpKeys() = default;
    SrtpKeys(SrtpKeys&&) noexcept = default;
    SrtpKeys& operator=(SrtpKeys&&) noexcept = default;
    SrtpKeys(const SrtpKeys&) = delete;
    SrtpKeys& operator=(const SrtpKeys&) = delete;
    ~SrtpKeys();
  };

  using Send = std::function<void(std::span<const std::uint8_t>)>;
  using Data = std::function<void(std::span<const std::uint8_t>)>;

  // `send` takes each datagram to go out; `data` each piece of application data received.
  static Result<std::unique_ptr<Dtls>> Make(Send send, Data data);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // Our certificate's "sha-256 AB:CD:..." for the session description.
  const std::string& fingerprint() const { return fingerprint_; }
  // The fingerprints the peer's description gave; a certificate matching any one of them is the
  // peer's. Only SHA-256, SHA-384 and SHA-512 count: an error when none of those is given.
  Result<void> setRemoteFingerprints(const std::vector<sdp::Fingerprint>& fingerprints);

  // A client sends its first flight at once (so start it once ICE has a pair); a server waits
  // for it.
  void start(Role role);
  // A datagram from the peer: handshake records, application data, or an alert.
  void receive(std::span<const std::uint8_t> datagram);
  State state() const { return state_; }
  // Why the association failed or closed.
  const std::string& why() const { return why_; }

  // Once connected: the keys of each direction of the negotiated SRTP profile.
  Result<SrtpKeys> srtpKeys();

  // Application data over the association, once connected.
  Result<void> write(std::span<const std::uint8_t> data);

  // Milliseconds until handleTimeout() is due (a lost flight is sent again), or -1: none is.
  long timeoutMs();
  void handleTimeout();

  // Tells the peer the association is over (one alert), if it is up.
  void close();

 private:
  Dtls(Send send, Data data);
  static int bioWrite(BIO* bio, const char* data, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int verify(int preverified, X509_STORE_CTX* store);
  bool matches(X509* cert) const;
  void advance();
  void fail(std::string why);

  Send send_;
  Data data_;
  std::unique_ptr<EVP_PKEY, SslFree> key_;
  std::unique_ptr<X509, SslFree> cert_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<BIO_METHOD, SslFree> method_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;  // owned by ssl_
  std::string fingerprint_;
  std::vector<sdp::Fingerprint> remote_;
  bool verified_ = false;  // the peer's certificate matched during this handshake
  State state_ = State::Handshaking;
  bool started_ = false;
  std::string why_;
};

}  // namespace belvane::rtc
