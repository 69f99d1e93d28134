// Helpers for the capture tests: hand-built Ogg pages, a pipe fed from a thread, the ffmpeg
// stand-in on PATH, and looks at the processes and descriptors a test leaves behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/procs.h"

namespace belvane::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Bit by bit, independent of the table-driven checksum under test.
inline std::uint32_t slowOggCrc(const Bytes& data) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

inline constexpr std::uint32_t kSerial = 0x1234abcd;

// One page as RFC 3533 lays it out, with a correct checksum.
inline Bytes oggPage(const Bytes& payload, std::uint64_t granule = 0, std::uint8_t headerType = 0,
                     std::uint32_t serial = kSerial, std::uint32_t sequence = 0) {
  Bytes lacing;
  std::size_t left = payload.size();
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  // 255 full segments leave no room for the closing value: the packet would continue.
  if (lacing.size() < 255) lacing.push_back(static_cast<std::uint8_t>(left));
  Bytes page = {'O', 'g', 'g', 'S', 0, headerType};
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(0);
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  append(page, lacing);
  append(page, payload);
  const std::uint32_t crc = slowOggCrc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return page;
}

// Recomputes the checksum of a page the test has altered on purpose.
inline void fixCrc(Bytes& page) {
  for (int i = 22; i < 26; ++i) page[i] = 0;
  const std::uint32_t crc = slowOggCrc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// An Opus identification header: 19 bytes for family 0, 21 + channels otherwise.
inline Bytes opusHead(std::uint8_t channels = 1, std::uint8_t family = 0) {
  Bytes h = bytesOf("OpusHead");
  h.push_back(1);         // version
  h.push_back(channels);  // channel count
  h.push_back(0x38);      // pre-skip 312
  h.push_back(0x01);
  for (std::uint32_t rate = 48000, i = 0; i < 4; ++i) h.push_back((rate >> (8 * i)) & 0xff);
  h.push_back(0);  // output gain
  h.push_back(0);
  h.push_back(family);
  if (family != 0) {
    h.push_back(channels);  // stream count
    h.push_back(0);         // coupled count
    for (std::uint8_t c = 0; c < channels; ++c) h.push_back(c);
  }
  return h;
}

inline Bytes opusTags() {
  Bytes t = bytesOf("OpusTags");
  for (char b : {'\4', '\0', '\0', '\0', 't', 'e', 's', 't', '\0', '\0', '\0', '\0'}) {
    t.push_back(static_cast<std::uint8_t>(b));
  }
  return t;
}

// The two header pages a stream starts with.
inline Bytes opusHeaders(std::uint32_t serial = kSerial) {
  Bytes out = oggPage(opusHead(), 0, 2, serial);
  append(out, oggPage(opusTags(), 0, 0, serial, 1));
  return out;
}

// A pipe whose write end the test controls.
class TestPipe {
 public:
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~TestPipe() {
    // A feeding thread closes the write end itself: wait for it, so the descriptor is never
    // closed twice (the second close could hit a number reused by then).
    if (writer_.joinable()) writer_.join();
    closeWrite();
    ::close(readFd_);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  int readFd() const { return readFd_; }

  void write(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(writeFd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void closeWrite() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }
  // Writes everything from a thread of its own, then closes the write end.
  void feedAndClose(Bytes data) {
    writer_ = std::thread([this, data = std::move(data)] {
      write(data);
      closeWrite();
    });
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread writer_;
};

// Puts tools/ffmpeg-standin first on PATH as "ffmpeg" for the life of the object and clears every
// setting of the stand-in. Every process it starts carries a tag in its environment, so a test
// can find what is left of them.
class StandinOnPath {
 public:
  StandinOnPath() {
    char tmpl[] = "/tmp/belvane-standin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                    dir_ + "/ffmpeg");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    for (const char* name : kSettings) ::unsetenv(name);
    tag_ = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    ::setenv("BELVANE_STANDIN_TAG", tag_.c_str(), 1);
  }
  ~StandinOnPath() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    for (const char* name : kSettings) ::unsetenv(name);
    ::unsetenv("BELVANE_STANDIN_TAG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  const std::string& dir() const { return dir_; }
  const std::string& tag() const { return tag_; }

  // Arguments of every run so far, when BELVANE_STANDIN_ARGV names argvFile().
  std::string argvFile() const { return dir_ + "/argv"; }
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(argvFile(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        items.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < items.size();) {
      std::size_t n = std::stoul(items[i++]);
      out.emplace_back(items.begin() + i, items.begin() + i + n);
      i += n;
    }
    return out;
  }

  // Waits up to `within` for every tagged process to be gone; those left. A helper the stand-in
  // starts beside the encoder is reaped by the system once the capture's group is killed.
  std::vector<pid_t> taggedProcessesAfter(std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto left = taggedProcesses();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = taggedProcesses();
    }
    return left;
  }

  // Processes still alive (zombies included) that were started with this object's tag.
  std::vector<pid_t> taggedProcesses() const {
    return testsupport::pidsWithEnv("BELVANE_STANDIN_TAG=" + tag_);
  }

 private:
  static constexpr const char* kSettings[] = {
      "BELVANE_STANDIN_DEVICES",     "BELVANE_STANDIN_VIDEO",    "BELVANE_STANDIN_SECONDS",
      "BELVANE_STANDIN_STDERR",      "BELVANE_STANDIN_FAIL",     "BELVANE_STANDIN_HANG",
      "BELVANE_STANDIN_ARGV",        "BELVANE_STANDIN_FFMPEG",   "BELVANE_STANDIN_READY",
      "BELVANE_STANDIN_STALL_AFTER", "BELVANE_STANDIN_STALL_FOR"};
  std::string dir_;
  std::string oldPath_;
  std::string tag_;
};

// Children of this process that have ended but were never reaped.
inline int zombieChildren() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

inline int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace belvane::testing
