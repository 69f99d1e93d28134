// What a sender reads in the RTCP the server sends back (RFC 3550): the receiver report on its
// own stream (loss and the data for the round trip) and a BYE.
//
// Threads: plain functions over values, callable anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace belvane::rtc::rtcp {

// One report block about a stream we send.
struct ReportBlock {
  std::uint8_t fractionLost = 0;  // of 256, since the previous report
  std::uint32_t cumulativeLost = 0;
  std::uint32_t lastSr = 0;            // the middle of our last sender report's NTP time, or 0
  std::uint32_t delaySinceLastSr = 0;  // in 1/65536 s
};

struct Seen {
  std::optional<ReportBlock> report;  // the last one about `ssrc`
  bool bye = false;
  bool malformed = false;  // a packet that doesn't parse stops the reading there
};

// Reads a decrypted compound packet for the reports on `ssrc` and a BYE.
Seen read(std::span<const std::uint8_t> compound, std::uint32_t ssrc);

// The round trip in milliseconds that a report gives when it reaches us at `nowMiddle` (the middle
// 32 bits of the NTP time), or none when it has no sender report to go by.
std::optional<std::uint32_t> roundTripMs(const ReportBlock& block, std::uint32_t nowMiddle);

}  // namespace belvane::rtc::rtcp
