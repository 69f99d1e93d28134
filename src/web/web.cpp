// The settings server's connections and threads: an accept loop, one thread per connection that
// reads requests (http_message) and hands them to the handler, and a watcher that notices clients
// that leave. Owning the connections lets a shutdown wake idle keep-alive connections at once and
// cut off requests that outlive the grace.
#include "web/web.h"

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
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/os.h"
#include "core/sys.h"
#include "web/handler.h"
#include "web/http_message.h"
#include "web/listener.h"

namespace belvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kReadHeaderLimit = seconds(10);
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleLimit = seconds(10);
// How long one write may wait for a client that does not read.
constexpr auto kWriteLimit = seconds(10);
// How long, and how much, a closing connection reads of what its client still sends.
constexpr auto kDrainLimit = milliseconds(500);
constexpr std::size_t kMaxDrained = 4 << 20;
constexpr std::size_t kMaxRequestsPerConnection = 100;
// The largest form body read: far above any form of the page, small enough to hold in memory.
constexpr std::size_t kMaxFormBody = 10 << 20;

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

// One connection's socket: reads bounded by a deadline while a request's head is due, writes
// bounded per write.
class ConnSocket final : public ByteSource {
 public:
  explicit ConnSocket(int fd) : fd_(fd) {}

  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  ssize_t read(char* buf, std::size_t size) override {
    if ((pollUntil(fd_, POLLIN, deadline_) & (POLLIN | POLLHUP | POLLERR)) == 0) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      if ((pollUntil(fd_, POLLOUT, Clock::now() + kWriteLimit) & POLLOUT) == 0) return false;
      ssize_t n = os::sendNoSignal(fd_, data.data(), data.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

class WebServer final : public Web {
 public:
  WebServer(Bridge& bridge, Store& store) : handler_(bridge, store) {
    int p[2];
    if (os::openPipe(p, os::Blocking::No) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
    if (os::openPipe(p, os::Blocking::No) == 0) {
      changedRead_ = p[0];
      changedWrite_ = p[1];
    }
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
      int fd = os::acceptConnection(sl->fd(), reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little longer each time (at most a
          // second) so that connections being served can end and free them, then try again.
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
    bool watched = false;  // whether the watcher asks about the peer of the request in progress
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
    ConnSocket socket(c.fd);
    MessageReader in(socket);
    const std::string peer = addressText(c.peer);

    // The first request's header is due within the limit of the connection's start.
    auto idleUntil = Clock::now() + kReadHeaderLimit;
    std::optional<Clock::time_point> headerDeadline = idleUntil;
    for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!in.buffered() && !awaitRequest(c.fd, idleUntil)) break;
      RequestContext ctx;
      ctx.scope = root_.child();
      {
        std::lock_guard lock(mu_);
        c.scope = ctx.scope;
        c.watched = true;
        ++c.generation;
      }
      signal(changedWrite_);

      const bool lastOne = stopping_.load() || served + 1 == kMaxRequestsPerConnection;
      const bool again =
          answerOne(c, socket, in, peer, ctx,
                    headerDeadline.value_or(Clock::now() + kReadHeaderLimit), lastOne);
      ctx.scope.cancel();
      {
        std::lock_guard lock(mu_);
        c.scope.reset();
      }
      signal(changedWrite_);
      if (!again) break;
      headerDeadline.reset();
      idleUntil = Clock::now() + kIdleLimit;
    }
    // Closing with unread bytes (a refused body, a request after a malformed one) would reset the
    // connection, which can destroy the answer before the client has read it. So our side ends
    // first, and what the client still sends is read and dropped for a moment.
    ::shutdown(c.fd, SHUT_WR);
    drainBriefly(c.fd);
    std::lock_guard lock(mu_);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
    cv_.notify_all();
  }

  static void drainBriefly(int fd) {
    const auto until = Clock::now() + kDrainLimit;
    char buf[4096];
    for (std::size_t total = 0; total < kMaxDrained;) {
      if ((pollUntil(fd, POLLIN, until) & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      total += static_cast<std::size_t>(n);
    }
  }

  // The request's head (or body) has been read: a watcher that stopped asking about the peer
  // because those bytes were waiting asks again.
  void watchAgain(Conn& c) {
    {
      std::lock_guard lock(mu_);
      if (c.watched) return;
      c.watched = true;
    }
    signal(changedWrite_);
  }

  // Reads one request and answers it; whether the connection can carry another.
  bool answerOne(Conn& c, ConnSocket& socket, MessageReader& in, const std::string& peer,
                 RequestContext& ctx, Clock::time_point headerDeadline, bool lastOne) {
    WebRequest req;
    RequestFraming framing;
    socket.setDeadline(headerDeadline);
    const HeadRead head = readRequestHead(in, req, framing);
    // The body may take as long as it takes.
    socket.setDeadline(std::nullopt);
    WebResponse res;
    if (head.result == ReadResult::Bad) return answerMalformed(socket, head.status);
    if (head.result != ReadResult::Done) return false;
    req.remoteAddr = peer;
    watchAgain(c);

    bool bodyRead = !framing.hasBody();
    if (!guarded(res, [&] { return handler_.route(req, res, ctx); })) {
      // A form action, admitted: its body is read now.
      if (framing.expectContinue && (framing.chunked || framing.contentLength <= kMaxFormBody)) {
        if (!socket.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
      std::string body;
      const BodyRead got = readBody(in, framing, kMaxFormBody, body);
      if (got == BodyRead::Bad) return answerMalformed(socket, 400);
      // A body cut short leaves nobody to answer, and no form to act on.
      if (got == BodyRead::Failed) return false;
      bodyRead = got == BodyRead::Complete;
      if (!bodyRead) body.clear();
      watchAgain(c);
      guarded(res, [&] {
        handler_.action(req, res, ctx, body, bodyRead);
        return true;
      });
    }
    // A body left unread stands between this request and the next.
    const bool keep = framing.keepAlive && bodyRead && !lastOne;
    const Persistence persistence = !keep                       ? Persistence::Close
                                    : req.version == "HTTP/1.0" ? Persistence::KeepAlive10
                                                                : Persistence::KeepAlive;
    std::string out = responseHead(res, persistence);
    if (req.method != "HEAD") out += res.body;
    return socket.write(out) && keep;
  }

  // Runs a handler step; a failure that escapes it becomes a 500 answer.
  template <typename Step>
  static bool guarded(WebResponse& res, Step step) {
    try {
      return step();
    } catch (...) {
      res = WebResponse();
      res.status = 500;
      res.setContent("Internal Server Error\n", "text/plain; charset=utf-8");
      return true;
    }
  }

  static bool answerMalformed(ConnSocket& socket, int status) {
    WebResponse res;
    res.status = status;
    res.setContent(std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\n",
                   "text/plain; charset=utf-8");
    socket.write(responseHead(res, Persistence::Close) + res.body);
    return false;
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
          if (c->scope && c->fd >= 0 && c->watched) {
            fds.push_back({c->fd, os::peerGoneEvents(), 0});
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
        if (fds[i].revents == 0) continue;
        auto [conn, gen] = who[i - 1];
        // The connection may have ended meanwhile; it is still in the list until reaped here.
        auto it = std::find_if(conns_.begin(), conns_.end(),
                               [target = conn](const auto& c) { return c.get() == target; });
        if (it == conns_.end() || conn->generation != gen || !conn->scope) continue;
        const os::Peer peer = os::peerAfterPoll(fds[i].fd, fds[i].revents);
        // Where only unread data tells of a departed peer, it cannot be told while data waits.
        if (peer == os::Peer::Unknown) conn->watched = false;
        if (peer != os::Peer::Gone) continue;
        conn->scope->cancel();
        conn->scope.reset();
      }
    }
  }

  WebHandler handler_;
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

std::unique_ptr<Web> NewWeb(Bridge& bridge, Store& store) {
  if (auto page = PreparePage(); !page) {
    logLine(page.error().message());
    std::exit(2);
  }
  return std::make_unique<WebServer>(bridge, store);
}

}  // namespace belvane
