// The session descriptions of the lean peer connection: the offer that announces our Opus track,
// the answer to the server's data-channel offer, and what we read from the server's side (ICE
// credentials, the certificate's fingerprint, the DTLS role, candidates, the media sections).
//
// Threads: plain functions over values, callable anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace belvane::rtc::sdp {

// What our side puts into a description.
struct Local {
  std::string ufrag, pwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  std::uint64_t sessionId = 0;
};

// Our track's media section.
struct Track {
  std::uint32_t ssrc = 0;
  std::string cname, streamId, trackId;
  int payloadType = 111;
  int clockRate = 48000;
  std::string fmtp;  // empty: no format parameters
};

// One media section of a description the server sent.
struct Media {
  std::string kind;  // "audio", "video", "application"
  int port = 0;      // 0: rejected
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction;  // sendrecv, sendonly, recvonly, inactive; empty when not said
  int sctpPort = 0;       // application sections
};

// One a=fingerprint line: a hash of the certificate the sender will show.
struct Fingerprint {
  std::string algorithm;  // lowercase, e.g. "sha-256"
  std::vector<std::uint8_t> digest;
};

// What a description the server sent says, session-level values filled into each section.
struct Remote {
  std::string ufrag, pwd;
  // Every fingerprint line of the transport (a certificate matching any one of them is the
  // sender's), in the order given.
  std::vector<Fingerprint> fingerprints;
  std::string setup;                    // active, passive, actpass; empty when not said
  std::vector<std::string> candidates;  // "candidate:..." lines without the "a="
  std::vector<Media> media;
};

Result<Remote> parse(const std::string& text);

// A publisher's offer: one bundled, send-only audio section with our track.
std::string offer(const Local& local, const Track& track);

// A subscriber's answer to `remote`: its data-channel section accepted (we take the DTLS client's
// part, active), every other section rejected.
std::string answer(const Local& local, const Remote& remote, int sctpPort);

// "AB:CD:..." of the bytes.
std::string hexFingerprint(const std::vector<std::uint8_t>& digest);

}  // namespace belvane::rtc::sdp
