// A streaming Ogg page reader (RFC 3533) over a file descriptor, with checksum checking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace belvane {

// The Ogg CRC-32: polynomial 0x04c11db7, no reflection, initial value 0, no final xor.
std::uint32_t oggCrc(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// Identities of the two ends of a stream: "EOF" at a page boundary, "unexpected EOF" inside one.
extern const char kOggEOF;
extern const char kOggUnexpectedEOF;
Error oggEOF();
Error oggUnexpectedEOF();

inline constexpr std::size_t kOggHeaderSize = 27;
// 27-byte header, 255 lacing values, 255 segments of 255 bytes.
inline constexpr std::size_t kOggMaxPageSize = kOggHeaderSize + 255 + 255 * 255;

struct OggPage {
  std::span<const std::uint8_t> header;   // the 27-byte header and the segment table
  std::span<const std::uint8_t> payload;  // all segments, concatenated
  std::uint8_t headerType() const { return header[5]; }
  std::uint64_t granule() const;
};

// Reads whole pages from a blocking descriptor it does not own. A page is handed out as soon as
// its last byte has been read: the reader never waits for more data than the current page needs.
// The spans of a page stay valid until the next call.
//
// Written here rather than taken from libogg, which would report a damaged page too (its sync
// layer returns the bytes it skipped): a capture must stop at the first damaged page rather than
// resynchronise, and a reader that does only that is small, fuzzed and exact.
class OggPageReader {
 public:
  explicit OggPageReader(int fd);

  // The next page, its checksum checked. With `requireCapturePattern` a page that does not start
  // with "OggS" is refused as soon as its first four bytes are in. Ends with oggEOF() at a page
  // boundary and oggUnexpectedEOF() inside a page; read failures carry the system's text.
  Result<OggPage> next(bool requireCapturePattern = false);

 private:
  // Makes at least `want` bytes available from begin_; false with `err` set when it cannot.
  bool fill(std::size_t want, Error& err);

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace belvane
