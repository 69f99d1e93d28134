// readOpus figures on a stream recorded with the real ffmpeg (same encoder settings as a
// capture): throughput in packets per second, and the delay from writing a page into a pipe to
// the sink's call, beside a bare read loop on the same pipe that only counts bytes.
//
//   bench_capture_readopus [rounds]
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/process.h"
#include "feeds/audio.h"

namespace {

using namespace belvane;
using std::chrono::nanoseconds;
using SteadyNs = std::int64_t;

constexpr int kTimedPages = 10000;
constexpr int kHeaderPages = 2;  // OpusHead and OpusTags never reach the sink
constexpr auto kPause = std::chrono::microseconds(200);

SteadyNs now() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Byte offsets where each page ends.
std::vector<std::size_t> pageEnds(const std::string& s) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at + 27 <= s.size()) {
    const std::size_t segments = static_cast<std::uint8_t>(s[at + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += static_cast<std::uint8_t>(s[at + 27 + i]);
    if (at + size > s.size()) break;
    at += size;
    ends.push_back(at);
  }
  return ends;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Percentiles {
  double p50us = 0;
  double p99us = 0;
  double maxus = 0;
};

Percentiles percentiles(std::vector<SteadyNs> d) {
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[static_cast<std::size_t>(q * (d.size() - 1))] / 1000.0; };
  return {at(0.50), at(0.99), d.back() / 1000.0};
}

// Writes `pages` pages one write each, waiting after each until the reader has seen it and then
// pausing, so that every page meets a reader asleep in read(2) as a live capture does.
void pacedWriter(int fd, const std::string& stream, const std::vector<std::size_t>& ends, int pages,
                 std::atomic<int>& seen, std::vector<SteadyNs>& writtenAt) {
  std::size_t from = 0;
  for (int i = 0; i < pages; ++i) {
    writtenAt[i] = now();
    if (!writeAll(fd, stream.data() + from, ends[i] - from)) return;
    from = ends[i];
    if (i >= kHeaderPages) {
      for (int v = seen.load(); v <= i; v = seen.load()) seen.wait(v);
    }
    std::this_thread::sleep_for(kPause);
  }
}

struct Round {
  Percentiles baseline;
  Percentiles readOpus;
};

Round latencyRound(const std::string& stream, const std::vector<std::size_t>& ends) {
  const int pages = kHeaderPages + kTimedPages;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Round round;

  // Baseline: a bare read loop that counts bytes and notes when each page's last byte is in.
  {
    std::atomic<int> seen{0};
    std::vector<SteadyNs> writtenAt(pages), readAt(pages);
    std::thread writer([&] { pacedWriter(writeEnd.get(), stream, ends, pages, seen, writtenAt); });
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    int next = 0;
    while (next < pages) {
      const ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      const SteadyNs t = now();
      while (next < pages && ends[next] <= total) readAt[next++] = t;
      seen.store(next);
      seen.notify_one();
    }
    writer.join();
    std::vector<SteadyNs> d;
    for (int i = kHeaderPages; i < pages; ++i) d.push_back(readAt[i] - writtenAt[i]);
    round.baseline = percentiles(d);
  }

  // readOpus on the same pipe, the sink noting when it is called.
  {
    std::atomic<int> seen{kHeaderPages};
    std::vector<SteadyNs> writtenAt(pages), calledAt(pages);
    std::thread writer([&] {
      pacedWriter(writeEnd.get(), stream, ends, pages, seen, writtenAt);
      writeEnd.reset();
    });
    int next = kHeaderPages;
    auto r = readOpus(readEnd.get(), [&](const OpusPacket&) -> Result<void> {
      calledAt[next++] = now();
      seen.store(next);
      seen.notify_one();
      return {};
    });
    writer.join();
    if (next != pages) {
      std::fprintf(stderr, "readOpus saw %d of %d pages: %s\n", next - kHeaderPages, kTimedPages,
                   r.ok() ? "" : r.error().message().c_str());
      std::exit(1);
    }
    std::vector<SteadyNs> d;
    for (int i = kHeaderPages; i < pages; ++i) d.push_back(calledAt[i] - writtenAt[i]);
    round.readOpus = percentiles(d);
  }
  return round;
}

// Packets per second reading the whole stream from a file, and from a pipe filled as fast as the
// writer can.
void throughput(const std::string& stream, std::size_t pagesInStream) {
  char path[] = "/tmp/bench-readopus-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ::unlink(path);
  if (!file || !writeAll(file.get(), stream.data(), stream.size())) std::abort();

  const int passes = 40;
  std::size_t packets = 0;
  const SteadyNs start = now();
  for (int i = 0; i < passes; ++i) {
    ::lseek(file.get(), 0, SEEK_SET);
    (void)readOpus(file.get(), [&](const OpusPacket&) -> Result<void> {
      ++packets;
      return {};
    });
  }
  const double seconds = (now() - start) / 1e9;
  std::printf("throughput, file:  %.0f packets/s (%.1f MB/s), %zu packets in %.2f s\n",
              packets / seconds, passes * stream.size() / seconds / 1e6, packets, seconds);

  packets = 0;
  const SteadyNs pipeStart = now();
  for (int i = 0; i < passes / 4; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::thread writer([&] {
      writeAll(writeEnd.get(), stream.data(), stream.size());
      writeEnd.reset();
    });
    (void)readOpus(readEnd.get(), [&](const OpusPacket&) -> Result<void> {
      ++packets;
      return {};
    });
    writer.join();
  }
  const double pipeSeconds = (now() - pipeStart) / 1e9;
  std::printf("throughput, pipe:  %.0f packets/s, %zu packets in %.2f s (%zu pages per pass)\n",
              packets / pipeSeconds, packets, pipeSeconds, pagesInStream);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // 20 ms pages: 10,000 timed pages need 200 s of audio; a little more for safety.
  // The capture's own encoding, read from a generated tone instead of a device.
  std::vector<std::string> record = {"/usr/bin/ffmpeg"};
  for (auto& a :
       captureArgs({"-f", "lavfi", "-i", "sine=frequency=600:sample_rate=48000:duration=205"}, 1)) {
    record.push_back(std::move(a));
  }
  auto rec = runCollect(Scope::background().withTimeout(std::chrono::minutes(2)), record);
  if (!rec.ok() || !rec->status.success()) {
    std::fprintf(stderr, "recording failed: %s\n",
                 rec.ok() ? rec->err.c_str() : rec.error().message().c_str());
    return 1;
  }
  const std::string& stream = rec->out;
  const auto ends = pageEnds(stream);
  std::printf("recorded stream: %zu bytes, %zu pages (mean %.0f bytes)\n", stream.size(),
              ends.size(), static_cast<double>(stream.size()) / ends.size());
  if (ends.size() < kHeaderPages + kTimedPages) {
    std::fprintf(stderr, "too few pages\n");
    return 1;
  }

  throughput(stream, ends.size());

  std::printf("delay write -> seen, %d pages per run, %lld us pause between pages:\n", kTimedPages,
              static_cast<long long>(kPause.count()));
  std::printf("%-6s %12s %12s %12s %12s %12s %12s\n", "round", "base p50", "base p99", "base max",
              "opus p50", "opus p99", "opus max");
  std::vector<double> b50, b99, o50, o99;
  for (int r = 0; r < rounds; ++r) {
    const Round x = latencyRound(stream, ends);
    std::printf("%-6d %10.1fus %10.1fus %10.1fus %10.1fus %10.1fus %10.1fus\n", r + 1,
                x.baseline.p50us, x.baseline.p99us, x.baseline.maxus, x.readOpus.p50us,
                x.readOpus.p99us, x.readOpus.maxus);
    b50.push_back(x.baseline.p50us);
    b99.push_back(x.baseline.p99us);
    o50.push_back(x.readOpus.p50us);
    o99.push_back(x.readOpus.p99us);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "median of rounds: baseline p50 %.1f us p99 %.1f us; readOpus p50 %.1f us p99 %.1f us\n",
      median(b50), median(b99), median(o50), median(o99));
  std::printf("readOpus p99 minus baseline p99: %.1f us (target: within 50 us)\n",
              median(o99) - median(b99));
  return 0;
}
