/*
 * Runs a DTLS handshake over datagrams passed in by the caller, checks the peer's certificate
 * against fingerprints, and derives SRTP keys from the result. Each incoming datagram goes into a
 * memory BIO and advance() then lets OpenSSL work until it wants more; whatever it writes leaves
 * through bioWrite within the same call. Fingerprints have to be set before start(), because
 * verify() refuses a certificate while the list is empty. The state moves from Handshaking to
 * Connected, Failed or Closed, and the owner has to look at it after each call, as nothing here
 * announces a change.
 */
#include "rtc/dtls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/text.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

namespace belvane::rtc {

namespace {

// Small enough for any link between us and the server, with room for the UDP and IP headers.
constexpr long kMtu = 1200;
constexpr const char* kSrtpProfile = "SRTP_AES128_CM_SHA1_80";
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";

std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  // The oldest error is the one reported; the rest of the thread's queue is dropped so that a
  // later failure isn't blamed on it.
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

// Where the association is found from inside OpenSSL's verify callback.
int dtlsIndex() {
  // The slot is registered once for the process and shared by all associations. It is negative if
  // OpenSSL has none to give, which Make checks.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The digests a fingerprint may use: SHA-1 and MD5 no longer vouch for a certificate.
const EVP_MD* digestNamed(const std::string& algorithm) {
  // Names match in lower case only, so setRemoteFingerprints lowers them first. Null means the
  // digest is not accepted.
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

Result<std::vector<std::uint8_t>> digestOf(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = digestNamed(algorithm);
  if (md == nullptr) return Error("the media server's certificate fingerprint uses " + algorithm);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, out, &n) != 1)
    return Error("couldn't check the media server's certificate");
  return std::vector<std::uint8_t>(out, out + n);
}

}  // namespace

Dtls::Dtls(Send send, Data data) : send_(std::move(send)), data_(std::move(data)) {}

Dtls::~Dtls() = default;

// The object lives on the heap because OpenSSL keeps its raw address, in the SSL's extra data and
// in the outgoing BIO. On an early return the owners free whatever was made so far.
Result<std::unique_ptr<Dtls>> Dtls::Make(Send send, Data data) {
  std::unique_ptr<Dtls> d(new Dtls(std::move(send), std::move(data)));
  // A fresh P-256 key and certificate for each connection: cheap, and nothing to keep.
  d->key_.reset(EVP_EC_gen("P-256"));
  d->cert_.reset(X509_new());
  if (!d->key_ || !d->cert_) return Error(sslError("couldn't make the connection's certificate"));
  X509* x = d->cert_.get();
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  // The shift leaves 31 bits, so the serial can't turn negative where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial >> 1));
  // Valid from a day ago, so a peer whose clock is up to a day slow still finds the certificate in
  // date.
  X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, d->key_.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("belvane"), -1, -1, 0);
  // Issuer and subject are the same: self-signed. The signature covers all the fields, so it has
  // to come after the last of them is set.
  X509_set_issuer_name(x, name);
  if (X509_sign(x, d->key_.get(), EVP_sha256()) == 0) {
    return Error(sslError("couldn't make the connection's certificate"));
  }
  auto own = digestOf(x, "sha-256");
  if (!own.ok()) return own.error();
  d->fingerprint_ = "sha-256 " + sdp::hexFingerprint(*own);

  d->ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!d->ctx_) return Error(sslError("couldn't start DTLS"));
  SSL_CTX* ctx = d->ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // Keys are made once per connection: a renegotiation could only be an attack.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  // As a server we must also ask the client for a certificate and refuse one that sends none;
  // otherwise verify would never run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Dtls::verify);
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfile) != 0 || SSL_CTX_use_certificate(ctx, x) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, d->key_.get()) != 1) {
    return Error(sslError("couldn't start DTLS"));
  }

  // Incoming datagrams are written into a memory BIO; outgoing ones leave through a BIO of our
  // own that hands each record to `send` as one datagram.
  d->method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "belvane-dtls"));
  if (!d->method_) return Error(sslError("couldn't start DTLS"));
  BIO_meth_set_write(d->method_.get(), &Dtls::bioWrite);
  BIO_meth_set_ctrl(d->method_.get(), &Dtls::bioCtrl);
  BIO_meth_set_create(d->method_.get(), [](BIO* b) {
    // OpenSSL refuses to write to a BIO that isn't marked as initialised.
    BIO_set_init(b, 1);
    return 1;
  });
  d->ssl_.reset(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(d->method_.get());
  // Until SSL_set_bio below, neither BIO has an owner, so each early return has to free both;
  // BIO_free accepts null.
  if (!d->ssl_ || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return Error(sslError("couldn't start DTLS"));
  }
  if (dtlsIndex() < 0 || SSL_set_ex_data(d->ssl_.get(), dtlsIndex(), d.get()) != 1) {
    BIO_free(in);
    BIO_free(out);
    return Error(sslError("couldn't start DTLS"));
  }
  // An empty memory BIO must read as "try again" and not as end of file; then SSL_get_error says
  // WANT_READ and advance() simply waits for the next datagram.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_data(out, d.get());
  // The SSL now owns both BIOs; in_ is only a borrowed pointer for receive().
  SSL_set_bio(d->ssl_.get(), in, out);
  d->in_ = in;
  DTLS_set_link_mtu(d->ssl_.get(), kMtu);
  return d;
}

int Dtls::bioWrite(BIO* bio, const char* data, int len) {
  auto* d = static_cast<Dtls*>(BIO_get_data(bio));
  if (len > 0)
    d->send_({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  // The whole length is reported as written whatever became of the datagram: to DTLS a lost one is
  // ordinary, and the handshake timer sends the flight again.
  return len;
}

long Dtls::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after each flight and takes anything but success here as a failed write.
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      // Nothing is ever pending, since bioWrite passes each record on at once.
      return 0;
    default:
      return 0;
  }
}

Result<void> Dtls::setRemoteFingerprints(const std::vector<sdp::Fingerprint>& fingerprints) {
  // Each call replaces the list. After a failed call it is empty, and no certificate can match.
  remote_.clear();
  std::string weak;
  for (const auto& f : fingerprints) {
    const std::string algorithm = lowerAscii(f.algorithm);
    if (digestNamed(algorithm) == nullptr) {
      // Kept for the error text only. Given sha-1 and sha-256, the first is skipped and the call
      // still succeeds with the second.
      if (weak.empty()) weak = algorithm;
      continue;
    }
    remote_.push_back({algorithm, f.digest});
  }
  if (remote_.empty()) {
    return Error("the media server's certificate fingerprint uses " +
                 (weak.empty() ? std::string("nothing") : weak) +
                 ", which this client doesn't accept: it needs SHA-256 or stronger");
  }
  return {};
}

bool Dtls::matches(X509* cert) const {
  for (const auto& f : remote_) {
    auto digest = digestOf(cert, f.algorithm);
    if (digest.ok() && *digest == f.digest) return true;
  }
  return false;
}

// The peer's certificate is self-signed: what vouches for it is a fingerprint in its session
// description, so that is checked here, where a refusal ends the handshake with a fatal alert
// before anything of ours depends on it. The chain's own verdict is of no interest.
int Dtls::verify(int, X509_STORE_CTX* store) {
  // Only the peer's own certificate, at depth 0, is compared; any others it sent are passed over.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* d = ssl != nullptr ? static_cast<Dtls*>(SSL_get_ex_data(ssl, dtlsIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (d == nullptr || cert == nullptr || !d->matches(cert)) {
    if (d != nullptr) d->verified_ = false;
    // This code is how advance() later tells a fingerprint mismatch from other handshake failures.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  d->verified_ = true;
  return 1;
}

void Dtls::start(Role role) {
  // Only the first call counts; a later one can't change the role.
  if (started_) return;
  started_ = true;
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  // No datagram will arrive to set a client going, so its first flight is pushed out here.
  if (role == Role::Client) advance();
}

void Dtls::receive(std::span<const std::uint8_t> datagram) {
  // A datagram that comes before start() is dropped, and the peer's retransmission makes up for
  // it.
  if (!started_ || state_ == State::Failed || state_ == State::Closed) return;
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  advance();
}

void Dtls::advance() {
  SSL* ssl = ssl_.get();
  // Once the handshake completes, control falls through to the read loop, so data already queued
  // behind the last flight is delivered in the same call.
  if (state_ == State::Handshaking) {
    int r = SSL_do_handshake(ssl);
    if (r != 1) {
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (SSL_get_verify_result(ssl) == X509_V_ERR_CERT_REJECTED) {
        ERR_clear_error();
        fail("the media server's certificate doesn't match its session description");
        return;
      }
      fail(sslError("the secure media connection to the server failed"));
      return;
    }
    // The callback has run on the certificate the handshake used; this only makes sure of it.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr || !verified_ || !matches(peer)) {
      fail("the media server's certificate doesn't match its session description");
      return;
    }
    if (SSL_get_selected_srtp_profile(ssl) == nullptr) {
      fail("the media server agreed to no SRTP profile");
      return;
    }
    state_ = State::Connected;
  }
  std::uint8_t buf[16384];
  // The state is read again on each pass, because `data` may call close() and fail() below also
  // ends the loop.
  while (state_ == State::Connected) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      // The span points into this stack buffer and is valid only during the call.
      data_({buf, static_cast<std::size_t>(n)});
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    // The peer sent its close alert: an orderly end, so the state is Closed and not Failed.
    if (e == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
      why_ = "the media server closed the secure media connection";
      return;
    }
    fail(sslError("the secure media connection to the server failed"));
  }
}

void Dtls::fail(std::string why) {
  state_ = State::Failed;
  why_ = std::move(why);
}

Dtls::SrtpKeys::~SrtpKeys() {
  OPENSSL_cleanse(local.data(), local.size());
  OPENSSL_cleanse(remote.data(), remote.size());
}

Result<Dtls::SrtpKeys> Dtls::srtpKeys() {
  if (state_ != State::Connected) return Error("the secure media connection is not up");
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
  if (profile == nullptr) return Error("the media server agreed to no SRTP profile");
  auto lengths = Srtp::lengthsOf(profile->id);
  if (!lengths.ok()) return lengths.error();
  // With a 16-byte key and a 14-byte salt the block is 60 bytes: client key at 0, server key at
  // 16, client salt at 32, server salt at 46.
  const std::size_t key = lengths->key, salt = lengths->salt;
  // client key, server key, client salt, server salt
  std::vector<std::uint8_t> m(2 * (key + salt));
  const bool exported = SSL_export_keying_material(ssl_.get(), m.data(), m.size(), kExporterLabel,
                                                   std::strlen(kExporterLabel), nullptr, 0, 0) == 1;
  if (!exported) {
    OPENSSL_cleanse(m.data(), m.size());
    return Error(sslError("couldn't derive the media keys"));
  }
  // The block is laid out by DTLS role, so both ends agree: what the client takes as local the
  // server takes as remote.
  const bool client = SSL_is_server(ssl_.get()) == 0;
  SrtpKeys k;
  k.profile = profile->id;
  auto take = [&](std::vector<std::uint8_t>& out, bool clientSide) {
    const std::uint8_t* keyAt = m.data() + (clientSide ? 0 : key);
    const std::uint8_t* saltAt = m.data() + 2 * key + (clientSide ? 0 : salt);
    // Reserving the full size keeps the second insert from reallocating, which would leave a copy
    // of the key in freed memory.
    out.reserve(key + salt);
    out.insert(out.end(), keyAt, keyAt + key);
    out.insert(out.end(), saltAt, saltAt + salt);
  };
  take(k.local, client);
  take(k.remote, !client);
  OPENSSL_cleanse(m.data(), m.size());
  return k;
}

Result<void> Dtls::write(std::span<const std::uint8_t> data) {
  if (state_ != State::Connected) return Error("the secure media connection is not up");
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) return Error(sslError("couldn't send over the secure media connection"));
  return {};
}

long Dtls::timeoutMs() {
  if (!started_ || state_ != State::Handshaking) return -1;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return -1;
  // One second and 250000 microseconds give 1250. The value goes stale as the handshake moves, so
  // the owner asks again after each step.
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void Dtls::handleTimeout() {
  if (state_ != State::Handshaking) return;
  // Called before the timer is due, this does nothing; when due, it sends the last flight again.
  // It is negative once OpenSSL gives up or can't send.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0)
    fail(sslError("the secure media connection to the server timed out"));
}

void Dtls::close() {
  if (state_ == State::Connected) SSL_shutdown(ssl_.get());
  // A failure stays a failure, so why() still explains it after closing.
  if (state_ != State::Failed) state_ = State::Closed;
}

}  // namespace belvane::rtc
