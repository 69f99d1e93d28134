// A flood of the settings address as a local program makes it: idle connections, and ones that
// send half a head and stop, held open; and the figures of the program under it (threads and
// descriptors, from /proc). The connections are opened inside the namespace given.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace belvane::testsupport {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kIdle = 1000;
constexpr std::size_t kHalfSent = 200;

inline std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Figures {
  std::size_t threads = 0;
  std::size_t fds = 0;
};

inline Figures figuresOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd")};
}

// Room for the flood's own descriptors, more than the usual soft limit of 1,024; false when the
// hard limit leaves too few.
inline bool raiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}

inline int connectLocal() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4457);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections held open by a program on the same computer: idle ones first, then ones that
// send half a head and stop. Opened on a thread of its own inside the namespace.
class Flood {
 public:
  explicit Flood(const NetNamespace& ns) {
    opener_ = std::thread([this, &ns] {
      ns.run([&] {
        for (std::size_t i = 0; i < kIdle + kHalfSent && !stop_; ++i) {
          int fd = connectLocal();
          if (fd < 0) {
            ++failed_;
            continue;
          }
          if (i >= kIdle) {
            static constexpr char kHalf[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1:4457\r\n";
            [[maybe_unused]] auto n = ::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
          }
          std::lock_guard lock(mu_);
          fds_.push_back(fd);
        }
      });
      opened_ = true;
    });
  }
  ~Flood() { close(); }

  void waitOpened() {
    if (opener_.joinable()) opener_.join();
  }
  bool opened() const { return opened_; }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }
  std::size_t failed() const { return failed_; }
  void close() {
    stop_ = true;
    waitOpened();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::thread opener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::atomic<std::size_t> failed_{0};
  std::mutex mu_;
  std::vector<int> fds_;
};

// Samples a process's threads and descriptors until stopped; keeps the largest.
class Sampler {
 public:
  explicit Sampler(pid_t pid) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        Figures f = figuresOf(pid);
        {
          std::lock_guard lock(mu_);
          most_.threads = std::max(most_.threads, f.threads);
          most_.fds = std::max(most_.fds, f.fds);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Sampler() { stop(); }
  Figures stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Figures most_;
};

}  // namespace belvane::testsupport
