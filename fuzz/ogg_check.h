// readOpus over a pipe, compared with a model of the stream built page by page here.
//
// Input: a flags byte, a chunk byte, then the stream's body.
//   flags bit 0     rewrite the checksum of every whole page of the body, so mutations get past
//                   the checksum test
//   flags bit 1     lock step: the writer sends one page at a time and waits until its packet
//                   has reached the sink, so a reader that waits for bytes beyond the page hangs
//   flags bits 2-4  n > 0: the sink refuses packet n (counted from 1)
//   flags bits 5-7  the body is sent 1 + n times, so streams outgrow the reader's buffer
//   chunk           outside lock step, the size of each write into the pipe
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common.h"
#include "feeds/audio.h"

namespace belvane::fuzz {

namespace ogg_detail {

constexpr std::size_t kHeader = 27;
constexpr char kSinkRefusal[] = "sink refused the packet";

// Bit by bit, independent of the reader's table.
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= std::uint32_t{p[i]} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// The checksum of the page [at, end), its own checksum field taken as zero.
inline std::uint32_t pageCrc(const std::vector<std::uint8_t>& s, std::size_t at, std::size_t end) {
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t crc = crc32(s.data() + at, 22);
  crc = crc32(kZero, 4, crc);
  return crc32(s.data() + at + 26, end - at - 26, crc);
}

inline std::uint32_t storedCrc(const std::vector<std::uint8_t>& s, std::size_t at) {
  return std::uint32_t{s[at + 22]} | std::uint32_t{s[at + 23]} << 8 |
         std::uint32_t{s[at + 24]} << 16 | std::uint32_t{s[at + 25]} << 24;
}

// The end of the whole page at `at`, or 0 when the stream ends inside it.
inline std::size_t pageEnd(const std::vector<std::uint8_t>& s, std::size_t at) {
  if (s.size() - at < kHeader) return 0;
  const std::size_t segments = s[at + 26];
  if (s.size() - at < kHeader + segments) return 0;
  std::size_t len = kHeader + segments;
  for (std::size_t i = 0; i < segments; ++i) len += s[at + kHeader + i];
  if (s.size() - at < len) return 0;
  return at + len;
}

inline void fixChecksums(std::vector<std::uint8_t>& s) {
  std::size_t at = 0;
  while (std::size_t end = pageEnd(s, at)) {
    const std::uint32_t crc = pageCrc(s, at, end);
    for (int i = 0; i < 4; ++i) s[at + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    at = end;
  }
}

struct Packet {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{};
  std::size_t streamEnd = 0;  // where its page ends in the stream
};

struct Expected {
  std::vector<Packet> packets;
  std::string error;          // exact text, unless `anyHeadError`
  bool anyHeadError = false;  // the first page is no OpusHead: some error of the reader's
};

inline bool startsWith(const std::vector<std::uint8_t>& s, std::size_t at, std::size_t end,
                       std::string_view prefix) {
  return end - at >= prefix.size() && std::memcmp(s.data() + at, prefix.data(), prefix.size()) == 0;
}

// What readOpus must do with stream `s` when the sink refuses packet index `refuse` (-1: none).
inline Expected expect(const std::vector<std::uint8_t>& s, int refuse) {
  Expected e;
  if (s.empty()) {
    e.error = "EOF";
    return e;
  }
  if (s.size() < 4) {
    e.error = "unexpected EOF";
    return e;
  }
  if (std::memcmp(s.data(), "OggS", 4) != 0) {
    e.error = "The encoded audio is damaged: a page does not start where one should.";
    return e;
  }
  std::size_t end = pageEnd(s, 0);
  if (end == 0) {
    e.error = "unexpected EOF";
    return e;
  }
  if (pageCrc(s, 0, end) != storedCrc(s, 0)) {
    e.error = "The encoded audio is damaged: a page fails its checksum.";
    return e;
  }
  {
    const std::size_t payload = kHeader + s[26];
    const std::size_t size = end - payload;
    bool head = s[5] == 2 && size >= 19 && startsWith(s, payload, end, "OpusHead");
    if (head) {
      const std::size_t channels = s[payload + 9];
      const int family = s[payload + 18];
      if (family == 0) {
        head = size == 19;
      } else if (family == 1 || family == 2 || family == 255) {
        head = size == 21 + channels;
      } else {
        head = false;
      }
    }
    if (!head) {
      e.anyHeadError = true;
      return e;
    }
  }
  std::uint64_t previous = 0;
  std::size_t at = end;
  for (;;) {
    if (at == s.size()) break;
    end = pageEnd(s, at);
    if (end == 0) break;  // ends inside a page: still the plain end of the stream
    if (pageCrc(s, at, end) != storedCrc(s, at)) {
      e.error = "The encoded audio is damaged: a page fails its checksum.";
      return e;
    }
    const std::size_t payload = at + kHeader + s[at + 26];
    std::uint64_t granule = 0;
    for (int i = 13; i >= 6; --i) granule = (granule << 8) | s[at + static_cast<std::size_t>(i)];
    at = end;
    if (payload == end || startsWith(s, payload, end, "OpusTags")) continue;
    Packet p;
    p.data.assign(s.begin() + static_cast<std::ptrdiff_t>(payload),
                  s.begin() + static_cast<std::ptrdiff_t>(end));
    p.duration = std::chrono::milliseconds(20);
    if (previous != 0 && granule > previous) {
      const unsigned __int128 ns =
          static_cast<unsigned __int128>(granule - previous) * 1000000000u / 48000u;
      constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
      p.duration = std::chrono::nanoseconds(
          ns > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<std::int64_t>(ns));
    }
    previous = granule;
    p.streamEnd = end;
    e.packets.push_back(std::move(p));
    if (refuse >= 0 && e.packets.size() == static_cast<std::size_t>(refuse) + 1) {
      e.error = kSinkRefusal;
      return e;
    }
  }
  e.error = "EOF";
  return e;
}

inline bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace ogg_detail

inline std::string checkOgg(Input in) {
  using namespace ogg_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t chunkByte = bytes.byte();
  const Input bodyIn = bytes.restBytes();
  std::vector<std::uint8_t> body(bodyIn.begin(), bodyIn.end());
  if (flags & 1) fixChecksums(body);
  const bool lockstep = (flags & 2) != 0;
  const int refuse = ((flags >> 2) & 7) - 1;
  const int copies = 1 + (flags >> 5);
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < copies; ++i) stream.insert(stream.end(), body.begin(), body.end());

  const Expected want = expect(stream, refuse);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Packet> got;
  bool done = false;
  std::string writerFailure;

  std::thread writer([&] {
    // A write after the reader has gone fails with EPIPE instead of killing the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t at = 0;
    bool open = true;
    if (lockstep) {
      for (std::size_t i = 0; i < want.packets.size() && open; ++i) {
        const std::size_t end = want.packets[i].streamEnd;
        open = writeAll(fds[1], stream.data() + at, end - at);
        at = end;
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() > i || done; })) {
          writerFailure = "packet " + std::to_string(i) + " not handed over while its page was " +
                          "complete and no more bytes were written";
          open = false;
        }
        if (done) open = false;
      }
    } else {
      std::size_t chunk = chunkByte == 0 ? stream.size() : std::size_t{chunkByte} * chunkByte;
      chunk = std::max(chunk, stream.size() / 4096 + 1);
      while (open && at < stream.size()) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        open = writeAll(fds[1], stream.data() + at, n);
        at += n;
      }
    }
    if (open && at < stream.size()) writeAll(fds[1], stream.data() + at, stream.size() - at);
    ::close(fds[1]);
  });

  const PacketSink sink = [&](const OpusPacket& packet) -> Result<void> {
    std::size_t count;
    {
      std::lock_guard lock(mu);
      got.push_back(Packet{packet.Data, packet.Duration, 0});
      count = got.size();
    }
    cv.notify_all();
    if (refuse >= 0 && count == static_cast<std::size_t>(refuse) + 1) return Error(kSinkRefusal);
    return {};
  };
  const Result<void> result = readOpus(fds[0], sink);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  ::close(fds[0]);
  writer.join();

  if (!writerFailure.empty()) return writerFailure;
  if (result.ok()) return "readOpus returned without an error";
  const std::string& text = result.error().message();
  if (got.size() != want.packets.size()) {
    return "handed over " + std::to_string(got.size()) + " packets, expected " +
           std::to_string(want.packets.size()) + " (error " + show(text) + ")";
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].data != want.packets[i].data) return "packet " + std::to_string(i) + " differs";
    if (got[i].duration != want.packets[i].duration) {
      return "packet " + std::to_string(i) + " lasts " + std::to_string(got[i].duration.count()) +
             " ns, expected " + std::to_string(want.packets[i].duration.count());
    }
  }
  if (want.anyHeadError) {
    if (text == "EOF" || text == "unexpected EOF" || text == kSinkRefusal || text.empty()) {
      return "a first page that is no OpusHead ended with " + show(text);
    }
  } else if (text != want.error) {
    return "ended with " + show(text) + ", expected " + show(want.error);
  }
  return "";
}

}  // namespace belvane::fuzz
