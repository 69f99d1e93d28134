/*
 * Cuts a byte stream into checked Ogg pages. One fixed buffer holds the unread bytes between
 * begin_ and end_; fill() tops that window up from the descriptor, and next() asks it for ever
 * larger amounts until one page is complete, then moves begin_ past it. Pages point into the
 * buffer rather than owning their bytes.
 */
#include "feeds/ogg.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/sys.h"

namespace belvane {

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    // Entry i is the remainder of byte i after eight shifts: 1 reaches the top bit on the seventh
    // and leaves 0x04c11db7 on the eighth.
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

constexpr std::size_t kCrcOffset = 22;
constexpr std::size_t kSegmentsOffset = 26;

}  // namespace

std::uint32_t oggCrc(std::span<const std::uint8_t> data, std::uint32_t crc) {
  for (std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xff];
  return crc;
}

// Only the addresses tell the two ends apart; the values play no part.
const char kOggEOF = 0;
const char kOggUnexpectedEOF = 0;
Error oggEOF() { return Error("EOF", &kOggEOF); }
Error oggUnexpectedEOF() { return Error("unexpected EOF", &kOggUnexpectedEOF); }

std::uint64_t OggPage::granule() const {
  std::uint64_t g = 0;
  for (int i = 13; i >= 6; --i) g = (g << 8) | header[i];
  return g;
}

OggPageReader::OggPageReader(int fd) : fd_(fd), buf_(2 * kOggMaxPageSize) {}

bool OggPageReader::fill(std::size_t want, Error& err) {
  while (end_ - begin_ < want) {
    // No request exceeds one maximal page and the buffer holds two, so after this move there is
    // room. A read of 0 bytes therefore means the end of the stream, not a full buffer.
    if (begin_ + want > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      err = end_ == begin_ ? oggEOF() : oggUnexpectedEOF();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    err = Error(systemText(errno));
    return false;
  }
  return true;
}

Result<OggPage> OggPageReader::next(bool requireCapturePattern) {
  if (begin_ == end_) begin_ = end_ = 0;
  Error err;
  if (requireCapturePattern) {
    if (!fill(4, err)) return err;
    if (std::memcmp(buf_.data() + begin_, "OggS", 4) != 0) {
      return Error("The encoded audio is damaged: a page does not start where one should.");
    }
  }
  if (!fill(kOggHeaderSize, err)) return err;
  // Each size is known only once the part before it is in: lacing values 255 and 10 make a 29-byte
  // header and a 265-byte payload.
  const std::size_t segments = buf_[begin_ + kSegmentsOffset];
  const std::size_t headerSize = kOggHeaderSize + segments;
  if (!fill(headerSize, err)) return err;
  std::size_t payloadSize = 0;
  for (std::size_t i = 0; i < segments; ++i) payloadSize += buf_[begin_ + kOggHeaderSize + i];
  if (!fill(headerSize + payloadSize, err)) return err;

  // Taken only after the last fill(), which may move the bytes.
  const std::uint8_t* page = buf_.data() + begin_;
  begin_ += headerSize + payloadSize;

  // The checksum covers the whole page with its own four bytes counted as zero.
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  std::uint32_t crc = oggCrc({page, kCrcOffset});
  crc = oggCrc(kZero, crc);
  crc = oggCrc({page + kCrcOffset + 4, headerSize + payloadSize - kCrcOffset - 4}, crc);
  const std::uint32_t stored = std::uint32_t{page[22]} | std::uint32_t{page[23]} << 8 |
                               std::uint32_t{page[24]} << 16 | std::uint32_t{page[25]} << 24;
  if (crc != stored) return Error("The encoded audio is damaged: a page fails its checksum.");

  OggPage out;
  out.header = {page, headerSize};
  out.payload = {page + headerSize, payloadSize};
  return out;
}

}  // namespace belvane
