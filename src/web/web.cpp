// The settings server's sockets and threads. httplib parses and writes the HTTP messages; the
// listening socket, the accept loop and one thread per connection are ours, so that a shutdown
// can wake idle keep-alive connections at once and cut off requests that outlive the grace.
#include "web/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "web/handler.h"

namespace belvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kReadHeaderLimit = seconds(10);
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleLimit = seconds(10);
constexpr std::size_t kMaxRequestsPerConnection = 100;
// The largest form body read (the same bound as Go's form parser).
constexpr std::size_t kMaxFormBody = 10 << 20;

#ifdef POLLRDHUP
constexpr short kPeerGone = POLLRDHUP;
#else
constexpr short kPeerGone = 0;  // only POLLHUP/POLLERR tell of a departed client here
#endif

std::string systemText(int err) { return std::system_category().message(err); }

std::string addressText(const sockaddr_storage& sa, int* portOut = nullptr) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  std::string ip;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
    ip = buf;
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
    ip = buf;
  }
  if (portOut != nullptr) *portOut = port;
  return ip;
}

// Polls one descriptor for `events` until `deadline` (none: no limit). Returns the revents, 0 on
// timeout, -1 on error.
int pollUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return 0;
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return p.revents;
  }
}

class SocketListener final : public WebListener {
 public:
  explicit SocketListener(int fd) : fd_(fd) {}
  ~SocketListener() override { close(); }

  std::string LocalAddress() const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    int port = 0;
    std::string ip = addressText(sa, &port);
    if (sa.ss_family == AF_INET6) ip = "[" + ip + "]";
    return ip + ":" + std::to_string(port);
  }

  int fd() const { return fd_.load(); }
  void close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

// httplib's request parser and response writer, driven from our own connection loop.
class HttpCore : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// One connection's byte stream for httplib, with the read-header limit applied from the start of
// each request until the blank line that ends its header.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string peer, int peerPort, std::string local, int localPort)
      : fd_(fd),
        peer_(std::move(peer)),
        peerPort_(peerPort),
        local_(std::move(local)),
        localPort_(localPort) {}

  void beginRequest(Clock::time_point headerDeadline) {
    deadline_ = headerDeadline;
    last4_ = 0;
  }
  bool buffered() const { return pos_ < len_; }

  bool is_readable() const override {
    if (buffered()) return true;
    if ((pollUntil(fd_, POLLIN, deadline_) & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    timedOut_ = true;
    return false;
  }
  // A read ran past the header limit: the connection ends after its answer.
  bool timedOut() const { return timedOut_; }
  bool is_writable() const override {
    return (pollUntil(fd_, POLLOUT, Clock::now() + kReadHeaderLimit) & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    if (deadline_) noteHeaderBytes(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = peerPort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

 private:
  // The header ends at the first CRLF CRLF; the body may take as long as it takes.
  void noteHeaderBytes(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && deadline_; ++i) {
      last4_ = (last4_ << 8) | static_cast<unsigned char>(p[i]);
      if (last4_ == 0x0D0A0D0A) deadline_.reset();
    }
  }

  int fd_;
  std::string peer_;
  int peerPort_;
  std::string local_;
  int localPort_;
  std::optional<Clock::time_point> deadline_;
  mutable bool timedOut_ = false;
  std::uint32_t last4_ = 0;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The request being answered on this thread: handlers run on their connection's thread, inside
// httplib's call, which has no room for it.
thread_local RequestContext* tCurrent = nullptr;

RequestContext& current() {
  static thread_local RequestContext fallback;
  return tCurrent != nullptr ? *tCurrent : fallback;
}

class WebServer final : public Web {
 public:
  WebServer(Bridge& bridge, Store& store) : handler_(bridge, store) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      changedRead_ = p[0];
      changedWrite_ = p[1];
    }
    // Advertised in each answer's Keep-Alive header; the connection loop enforces them.
    core_.set_keep_alive_timeout(std::chrono::duration_cast<seconds>(kIdleLimit).count());
    core_.set_keep_alive_max_count(kMaxRequestsPerConnection);
    core_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return handler_.route(req, res, current()) ? httplib::Server::HandlerResponse::Handled
                                                 : httplib::Server::HandlerResponse::Unhandled;
    });
    // Form actions come here once the guard and the router have let them through.
    core_.Post(
        ".*", httplib::Server::Handler([this](const httplib::Request& req, httplib::Response& res) {
          handler_.action(req, res, current(), std::string(), true);
        }));
    core_.Post(".*", httplib::Server::HandlerWithContentReader(
                         [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
                           std::string body;
                           bool complete = false;
                           if (req.is_multipart_form_data()) {
                             // Not the page's kind of form: read past it, keep nothing.
                             std::size_t seen = 0;
                             complete =
                                 reader([](const httplib::MultipartFormData&) { return true; },
                                        [&](const char*, size_t n) {
                                          seen += n;
                                          return seen <= kMaxFormBody;
                                        });
                           } else {
                             complete = reader([&](const char* data, size_t n) {
                               if (body.size() + n > kMaxFormBody) return false;
                               body.append(data, n);
                               return true;
                             });
                           }
                           if (!complete) body.clear();
                           handler_.action(req, res, current(), body, complete);
                         }));
    core_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
        });
    watcher_ = std::thread([this] { watchPeers(); });
  }

  ~WebServer() override {
    Shutdown(Clock::duration::zero());
    std::list<std::unique_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
    {
      std::lock_guard lock(mu_);
      watcherStop_ = true;
    }
    signal(changedWrite_);
    if (watcher_.joinable()) watcher_.join();
    for (int fd : {wakeRead_, wakeWrite_, changedRead_, changedWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<void> Serve(WebListener& listener) override {
    auto* sl = dynamic_cast<SocketListener*>(&listener);
    if (sl == nullptr || sl->fd() < 0) return Error("web: the listener was not made by Listen");
    if (wakeRead_ < 0 || changedRead_ < 0) return Error("web: no wake-up pipe");
    int backoffMs = 0;
    while (!stopping_.load()) {
      pollfd p[2] = {{sl->fd(), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        sl->close();
        return Error("web: poll: " + systemText(err));
      }
      if ((p[1].revents & POLLIN) != 0) break;
      if (p[0].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(sl->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: try again shortly, as Go's server does.
          backoffMs = std::min(backoffMs == 0 ? 5 : backoffMs * 2, 1000);
          std::this_thread::sleep_for(milliseconds(backoffMs));
          continue;
        }
        Error failed("accept tcp " + sl->LocalAddress() + ": " + systemText(err));
        sl->close();
        return failed;
      }
      backoffMs = 0;
      // Answers go out as header and body in two writes; without this a kept-alive client waits
      // for a delayed ACK on every answer.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      startConn(fd, peer);
    }
    sl->close();
    return {};
  }

  void Shutdown(Clock::duration grace) override {
    const auto deadline = Clock::now() + grace;
    stopping_.store(true);
    // The wake pipe is never drained: every idle wait sees it from now on.
    signal(wakeWrite_);
    std::unique_lock lock(mu_);
    reapLocked();
    cv_.wait_until(lock, deadline, [&] { return busyLocked() == 0; });
    if (busyLocked() == 0) return;
    // Out of time: cancel what the handlers wait for and cut the connections.
    for (auto& c : conns_) {
      if (c->done) continue;
      if (c->scope) c->scope->cancel();
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }

 private:
  struct Conn {
    int fd = -1;  // closed under mu_, so that Shutdown never touches a reused number
    sockaddr_storage peer{};
    std::thread thread;
    std::optional<Scope> scope;  // the request in progress, watched for a departed client
    std::uint64_t generation = 0;
    bool done = false;
  };

  static void signal(int fd) {
    if (fd < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }

  std::size_t busyLocked() const {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done; }));
  }

  // Joins the threads of finished connections.
  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void startConn(int fd, const sockaddr_storage& peer) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->peer = peer;
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    c->thread = std::thread([this, c] { serveConn(*c); });
  }

  // Waits for the first byte of the next request; false when the connection should end.
  bool awaitRequest(int fd, Clock::time_point until) {
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if ((p[1].revents & POLLIN) != 0) return false;  // shutting down: idle connections close
      if (p[0].revents != 0) return true;
    }
  }

  void serveConn(Conn& c) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
    int peerPort = 0;
    int localPort = 0;
    std::string peerIp = addressText(c.peer, &peerPort);
    std::string localIp = addressText(local, &localPort);
    ConnStream stream(c.fd, peerIp, peerPort, localIp, localPort);

    // The first request's header is due within the limit of the connection's start.
    auto idleUntil = Clock::now() + kReadHeaderLimit;
    std::optional<Clock::time_point> headerDeadline = idleUntil;
    for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!stream.buffered() && !awaitRequest(c.fd, idleUntil)) break;
      RequestContext ctx;
      ctx.scope = root_.child();
      {
        std::lock_guard lock(mu_);
        c.scope = ctx.scope;
        ++c.generation;
      }
      signal(changedWrite_);

      stream.beginRequest(headerDeadline.value_or(Clock::now() + kReadHeaderLimit));
      const bool lastOne = stopping_.load() || served + 1 == kMaxRequestsPerConnection;
      bool clientClosed = false;
      tCurrent = &ctx;
      bool ok = core_.process_request(stream, lastOne, clientClosed, [](httplib::Request& req) {
        // Answers are built whole; byte ranges of them are not offered.
        req.ranges.clear();
      });
      tCurrent = nullptr;
      ctx.scope.cancel();
      {
        std::lock_guard lock(mu_);
        c.scope.reset();
      }
      signal(changedWrite_);
      if (!ok || clientClosed || lastOne || ctx.closeAfter || stream.timedOut()) break;
      headerDeadline.reset();
      idleUntil = Clock::now() + kIdleLimit;
    }
    std::lock_guard lock(mu_);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
    cv_.notify_all();
  }

  // Cancels a request's scope when its client goes away, as a browser does when the user leaves
  // the page while it loads.
  void watchPeers() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Conn*, std::uint64_t>> who;
    while (true) {
      fds.clear();
      who.clear();
      fds.push_back({changedRead_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        if (watcherStop_) return;
        for (auto& c : conns_) {
          if (c->scope && c->fd >= 0) {
            fds.push_back({c->fd, kPeerGone, 0});
            who.emplace_back(c.get(), c->generation);
          }
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        char drain[64];
        while (::read(changedRead_, drain, sizeof drain) > 0) {
        }
      }
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (kPeerGone | POLLHUP | POLLERR)) == 0) continue;
        auto [conn, gen] = who[i - 1];
        // The connection may have ended meanwhile; it is still in the list until reaped here.
        auto it = std::find_if(conns_.begin(), conns_.end(),
                               [target = conn](const auto& c) { return c.get() == target; });
        if (it == conns_.end() || conn->generation != gen || !conn->scope) continue;
        conn->scope->cancel();
        conn->scope.reset();
      }
    }
  }

  WebHandler handler_;
  HttpCore core_;
  Scope root_ = Scope::background().child();
  std::atomic<bool> stopping_{false};

  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int changedRead_ = -1;
  int changedWrite_ = -1;

  // Guards the connection list; never held while a handler runs or while waiting on a socket.
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool watcherStop_ = false;
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<WebListener>> WebListener::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port;
  if (auto why = splitHostPort(address, host, port); !why.empty()) {
    return Error(prefix + "address " + address + ": " + why);
  }
  // getaddrinfo takes a numeric service modulo 65536, so 99999 would quietly become 34463.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long value = 0;
    for (char c : port) value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
    if (value > 65535) return Error(prefix + "address " + port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                          &hints, &found);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? systemText(errno) : ::gai_strerror(gai);
    return Error(prefix + "lookup " + address + ": " + why);
  }
  // A named host listens on its first IPv4 address; no host means every address, IPv6 and IPv4.
  const int preferred = host.empty() ? AF_INET6 : AF_INET;
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == preferred) {
      pick = ai;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(found);
    return Error(prefix + "socket: " + systemText(err));
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool anyV6 =
      pick->ai_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  if (anyV6) {
    // "::" takes IPv4 connections too, as mapped addresses.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  const char* step = "bind: ";
  int rc = ::bind(fd, pick->ai_addr, pick->ai_addrlen);
  if (rc == 0) {
    step = "listen: ";
    rc = ::listen(fd, SOMAXCONN);
  }
  int err = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    ::close(fd);
    return Error(prefix + step + systemText(err));
  }
  return std::unique_ptr<WebListener>(new SocketListener(fd));
}

std::unique_ptr<Web> NewWeb(Bridge& bridge, Store& store) {
  if (auto page = PreparePage(); !page) {
    logLine(page.error().message());
    std::exit(2);
  }
  return std::make_unique<WebServer>(bridge, store);
}

}  // namespace belvane
