/*
 * Walks a compound RTCP packet by its length fields, keeping the last report block on one stream
 * and whether a BYE came, and derives a round trip from such a block.
 */
#include "rtc/rtcp.h"

namespace belvane::rtc::rtcp {

namespace {

constexpr unsigned kSenderReport = 200, kReceiverReport = 201, kBye = 203;
constexpr std::size_t kBlock = 24;

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

Seen read(std::span<const std::uint8_t> compound, std::uint32_t ssrc) {
  Seen seen;
  const std::uint8_t* p = compound.data();
  const std::size_t n = compound.size();
  for (std::size_t at = 0; at < n;) {
    if (n - at < 4) {
      seen.malformed = true;
      return seen;
    }
    const std::uint8_t* h = p + at;
    // The length field counts 32-bit words less one, so 6 gives 4 * (6 + 1) = 28 bytes; the result
    // is at least 4, so the loop moves on.
    const std::size_t size = 4 * (static_cast<std::size_t>(h[2] << 8 | h[3]) + 1);
    if ((h[0] >> 6) != 2 || size > n - at) {
      seen.malformed = true;
      return seen;
    }
    const unsigned count = h[0] & 0x1f;
    const unsigned type = h[1];
    // Report blocks follow the sender's SSRC (and, in a sender report, its sender info).
    const std::size_t first = type == kSenderReport ? 28 : type == kReceiverReport ? 8 : 0;
    if (first != 0) {
      // The count is only the packet's claim, so the size bounds it too: a 52-byte sender report
      // yields at most one block (28 + 24).
      for (unsigned i = 0; i < count && first + kBlock * (i + 1) <= size; ++i) {
        const std::uint8_t* b = h + first + kBlock * i;
        if (get32(b) != ssrc) continue;
        ReportBlock r;
        r.fractionLost = b[4];
        r.cumulativeLost = get32(b + 4) & 0xffffff;
        r.lastSr = get32(b + 16);
        r.delaySinceLastSr = get32(b + 20);
        seen.report = r;
      }
    } else if (type == kBye) {
      seen.bye = true;
    }
    at += size;
  }
  return seen;
}

std::optional<std::uint32_t> roundTripMs(const ReportBlock& block, std::uint32_t nowMiddle) {
  if (block.lastSr == 0) return std::nullopt;
  // Now, less when our report left, less the time the server held it (1/65536 s each).
  const std::uint32_t r = nowMiddle - block.lastSr - block.delaySinceLastSr;
  if (r >= (1u << 31)) return std::nullopt;  // a clock step: no figure
  // The product needs 64 bits, since r * 1000 outgrows 32 bits after about 65 s; r = 32768 gives
  // 500 ms.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) * 1000 / 65536);
}

}  // namespace belvane::rtc::rtcp
