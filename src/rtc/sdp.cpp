/*
 * Reads the server's session descriptions and writes ours, as plain text both ways. parse() goes
 * through the text once, filing transport attributes under the session or the latest m= section,
 * and then settles the transport values from the first section with a nonzero port. offer() and
 * answer() share the opening lines and the transport block but claim different DTLS roles.
 * answer() works from the result of parse() and keeps its sections in order, since an answer is
 * matched to its offer by position.
 */
#include "rtc/sdp.h"

#include <cctype>
#include <sstream>

#include "core/text.h"

namespace belvane::rtc::sdp {

namespace {

// "key:value" or "flag" of an a= line.
struct Attribute {
  std::string key, value;
};

// Splits at the first colon only, so a fingerprint's value keeps its own colons. A flag such as
// "sendonly" becomes a key with an empty value.
Attribute attribute(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {line, ""};
  return {line.substr(0, colon), line.substr(colon + 1)};
}

// Splits on runs of whitespace, so doubled spaces give no empty words.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // a char above 127 can be.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads "sha-256 AB:CD" into the lowercase name and the bytes 0xAB and 0xCD. "AB:C" fails for its
// lone digit and "ABCD" for its missing colon; the outputs may be partly filled by then, so use
// them only on true.
bool parseFingerprint(const std::string& value, std::string& algorithm,
                      std::vector<std::uint8_t>& digest) {
  auto w = words(value);
  if (w.size() != 2) return false;
  algorithm = lowerAscii(w[0]);
  digest.clear();
  const std::string& hex = w[1];
  for (std::size_t i = 0; i < hex.size();) {
    if (i + 1 >= hex.size()) return false;
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
    if (i < hex.size() && hex[i++] != ':') return false;
  }
  return !digest.empty();
}

// The lines every description of ours opens with.
void head(std::ostringstream& out, const Local& local) {
  out << "v=0\r\n"
      << "o=- " << local.sessionId << " 2 IN IP4 127.0.0.1\r\n"
      << "s=-\r\n"
      << "t=0 0\r\n";
}

// The address is a placeholder, as is port 9 in the m= lines: the real ones travel as trickled
// candidates.
void transport(std::ostringstream& out, const Local& local, const char* setup) {
  out << "c=IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << local.ufrag << "\r\n"
      << "a=ice-pwd:" << local.pwd << "\r\n"
      << "a=ice-options:trickle\r\n"
      << "a=fingerprint:" << local.fingerprint << "\r\n"
      << "a=setup:" << setup << "\r\n";
}

}  // namespace

Result<Remote> parse(const std::string& text) {
  Remote r;
  // Session-level values; a section's own win over them.
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fps;
  struct Own {
    std::string ufrag, pwd, setup;
    std::vector<Fingerprint> fps;
  };
  // Runs parallel to r.media: own[i] holds what section i said for itself, so both must grow
  // together.
  std::vector<Own> own;
  std::istringstream in(text);
  bool sawVersion = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that doesn't have the form "x=..." is skipped, not refused.
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    const std::string rest = line.substr(2);
    if (type == 'v') sawVersion = true;
    if (type == 'm') {
      auto w = words(rest);
      // Kind, port and protocol are required; the list of formats may be empty.
      if (w.size() < 3)
        return Error("the media server sent a session description this client can't read");
      Media m;
      m.kind = w[0];
      m.port = std::atoi(w[1].c_str());
      m.proto = w[2];
      m.formats.assign(w.begin() + 3, w.end());
      r.media.push_back(m);
      own.emplace_back();
      continue;
    }
    if (type != 'a') continue;
    auto [key, value] = attribute(rest);
    const bool inMedia = !r.media.empty();
    std::string* u = inMedia ? &own.back().ufrag : &ufrag;
    std::string* p = inMedia ? &own.back().pwd : &pwd;
    std::string* s = inMedia ? &own.back().setup : &setup;
    if (key == "ice-ufrag") {
      *u = value;
    } else if (key == "ice-pwd") {
      *p = value;
    } else if (key == "setup") {
      *s = value;
    } else if (key == "fingerprint") {
      Fingerprint f;
      if (!parseFingerprint(value, f.algorithm, f.digest)) {
        return Error("the media server's certificate fingerprint can't be read");
      }
      auto& list = inMedia ? own.back().fps : fps;
      // A description is small; a flood of lines is not one.
      if (list.size() >= 8)
        return Error("the media server's description has too many fingerprints");
      list.push_back(std::move(f));
    } else if (key == "candidate") {
      // Puts back the prefix that attribute() cut off. Candidates of all sections go into one
      // list, as the sections share one transport.
      r.candidates.push_back("candidate:" + value);
    } else if (inMedia && key == "mid") {
      r.media.back().mid = value;
    } else if (inMedia && key == "sctp-port") {
      r.media.back().sctpPort = std::atoi(value.c_str());
    } else if (inMedia &&
               (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive")) {
      r.media.back().direction = key;
    }
  }
  if (!sawVersion || r.media.empty()) {
    return Error("the media server sent a session description this client can't read");
  }
  // Every section is bundled on one transport: the first section that is not rejected says it.
  for (std::size_t i = 0; i < r.media.size(); ++i) {
    // Port 0 marks a rejected section, whose credentials don't count. If every section is
    // rejected, ufrag and pwd stay empty and the check below refuses the description, even when it
    // had session-level values.
    if (r.media[i].port == 0) continue;
    // Each value falls back on its own: a section with its own ufrag but no fingerprint takes the
    // session's fingerprints.
    r.ufrag = own[i].ufrag.empty() ? ufrag : own[i].ufrag;
    r.pwd = own[i].pwd.empty() ? pwd : own[i].pwd;
    r.setup = own[i].setup.empty() ? setup : own[i].setup;
    r.fingerprints = own[i].fps.empty() ? fps : own[i].fps;
    break;
  }
  if (r.ufrag.empty() || r.pwd.empty()) {
    return Error("the media server's session description has no ICE credentials");
  }
  if (r.fingerprints.empty()) {
    return Error("the media server's session description has no certificate fingerprint");
  }
  return r;
}

std::string offer(const Local& local, const Track& t) {
  std::ostringstream out;
  head(out, local);
  out << "a=group:BUNDLE 0\r\n"
      << "a=msid-semantic: WMS " << t.streamId << "\r\n"
      << "m=audio 9 UDP/TLS/RTP/SAVPF " << t.payloadType << "\r\n";
  // Offers both DTLS roles and leaves the choice to the server, whose answer names its own in
  // a=setup.
  transport(out, local, "actpass");
  out << "a=mid:0\r\n"
      << "a=sendonly\r\n"
      << "a=msid:" << t.streamId << " " << t.trackId << "\r\n"
      << "a=rtcp-mux\r\n"
      // Opus is always announced with two channels, a mono stream included (RFC 7587).
      << "a=rtpmap:" << t.payloadType << " opus/" << t.clockRate << "/2\r\n";
  if (!t.fmtp.empty()) out << "a=fmtp:" << t.payloadType << " " << t.fmtp << "\r\n";
  out << "a=ssrc:" << t.ssrc << " cname:" << t.cname << "\r\n"
      << "a=ssrc:" << t.ssrc << " msid:" << t.streamId << " " << t.trackId << "\r\n";
  return out.str();
}

std::string answer(const Local& local, const Remote& remote, int sctpPort) {
  std::ostringstream out;
  head(out, local);
  int accepted = -1;
  for (std::size_t i = 0; i < remote.media.size(); ++i) {
    const auto& m = remote.media[i];
    // The first live application section wins: with audio, application, application the index is
    // 1, and the third section is rejected below like the audio.
    if (accepted < 0 && m.kind == "application" && m.port != 0) accepted = static_cast<int>(i);
  }
  // A rejected section must stay out of the bundle group, so with nothing accepted there is no
  // group line.
  if (accepted >= 0) out << "a=group:BUNDLE " << remote.media[accepted].mid << "\r\n";
  out << "a=msid-semantic: WMS\r\n";
  for (std::size_t i = 0; i < remote.media.size(); ++i) {
    const auto& m = remote.media[i];
    if (static_cast<int>(i) == accepted) {
      out << "m=application 9 " << m.proto;
      for (const auto& f : m.formats) out << " " << f;
      out << "\r\n";
      transport(out, local, "active");
      out << "a=mid:" << m.mid << "\r\n"
          << "a=sctp-port:" << sctpPort << "\r\n"
          << "a=max-message-size:262144\r\n";
      continue;
    }
    // Nothing but the data channels is ever received here.
    out << "m=" << m.kind << " 0 " << m.proto;
    // The formats are repeated even for a rejected section, because an m= line needs at least one.
    for (const auto& f : m.formats) out << " " << f;
    out << "\r\n"
        << "c=IN IP4 0.0.0.0\r\n"
        << "a=mid:" << m.mid << "\r\n"
        << "a=inactive\r\n";
  }
  return out.str();
}

// Gives each byte two digits, so 0x0A becomes "0A" and parseFingerprint() can read the text back.
// No bytes give an empty string.
std::string hexFingerprint(const std::vector<std::uint8_t>& digest) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace belvane::rtc::sdp
