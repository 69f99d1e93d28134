// The settings server's connections and threads: an accept loop, one thread per connection that
// reads requests (http_message) and hands them to the handler, and a watcher that notices clients
// that leave. Owning the connections lets a shutdown wake idle keep-alive connections at once and
// cut off requests that outlive the grace, and lets the server bound how many it serves: any
// program on this computer can open connections, and each costs a thread and a descriptor.
#include "web/web.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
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
// The largest form body read: far above any form of the page, whose largest field is a pairing
// code.
constexpr std::size_t kMaxFormBody = 64 << 10;
// How long a request's whole body may take once its head has arrived.
constexpr auto kBodyLimit = seconds(20);
// Connections served at once: a browser opens about six, so this leaves room for several tabs
// and the menu's status checks while a flood of connections costs at most this many threads.
constexpr std::size_t kMaxConnections = 32;
// How long a connection must have been idle before it is closed to make room.
constexpr auto kSettle = milliseconds(5);
// Connections closed to make room whose threads may still be ending, beyond the cap; and how
// long the accept loop waits for them when there are more.
constexpr std::size_t kMaxClosing = 4;
constexpr auto kEvictWait = seconds(1);
// How long the server's destruction waits for connection threads once they have been cut off.
constexpr auto kDestroyGrace = seconds(2);

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` is ready for `events` (or has hung up), `deadline` passes (none: no limit) or
// the wake pipe `wakeFd` says the server stops. Readiness wins over the stop, so what is already
// there is still read or written.
Wait waitFor(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Failed;
    if (n == 0) return Wait::TimedOut;
    if ((p[0].revents & (events | POLLHUP | POLLERR)) != 0) return Wait::Ready;
    if ((p[0].revents & POLLNVAL) != 0) return Wait::Failed;
    if ((p[1].revents & POLLIN) != 0) return Wait::Stopped;
  }
}

// One connection's socket: reads bounded by a deadline while a request's head or body is due,
// writes bounded per write, and both cut short when the server stops.
class ConnSocket final : public ByteSource {
 public:
  ConnSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  void setDeadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    timedOut_ = false;
  }
  // Whether the last read failed because the deadline passed.
  bool timedOut() const { return timedOut_; }

  ssize_t read(char* buf, std::size_t size) override {
    const Wait w = waitFor(fd_, POLLIN, wakeFd_, deadline_);
    if (w != Wait::Ready) {
      timedOut_ = w == Wait::TimedOut;
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      if (waitFor(fd_, POLLOUT, wakeFd_, Clock::now() + kWriteLimit) != Wait::Ready) return false;
      ssize_t n = os::sendNoSignal(fd_, data.data(), data.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  int wakeFd_;
  std::optional<Clock::time_point> deadline_;
  bool timedOut_ = false;
};

// The server proper. Connection threads share it (shared_from_this), so that a thread that
// outlives the server's owner (a handler stuck past every grace) still finds what it uses.
class WebServer final : public Web, public std::enable_shared_from_this<WebServer> {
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

  // Runs when the owner and every connection thread have let go (see windDown).
  ~WebServer() override {
    for (int fd : {wakeRead_, wakeWrite_, changedRead_, changedWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The owner's last step: cuts every connection, waits for their threads at most `grace`, and
  // leaves those still running to end on their own.
  void windDown(Clock::duration grace) {
    Shutdown(Clock::duration::zero());
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, grace, [&] { return busyLocked() == 0; });
      for (auto& c : conns_) {
        if (!c->thread.joinable()) continue;
        if (c->done) {
          c->thread.join();
        } else {
          c->thread.detach();
        }
      }
      watcherStop_ = true;
    }
    signal(changedWrite_);
    if (watcher_.joinable()) watcher_.join();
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
    std::unique_lock lock(mu_);
    // Under the lock, so that a connection accepted from now on is closed at once.
    stopping_.store(true);
    // The wake pipe is never drained: every idle wait, read and write sees it from now on.
    signal(wakeWrite_);
    cv_.notify_all();
    reapLocked();
    cv_.wait_until(lock, deadline, [&] { return busyLocked() == 0; });
    if (busyLocked() == 0) return;
    // Out of time: cancel what the handlers wait for and cut the connections.
    handler_.stop();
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
    // Since when it waits for a request or for the rest of a head; none while a request is
    // being answered. Only such a connection is closed to make room for a new one.
    std::optional<Clock::time_point> idleSince;
    bool closing = false;          // closed to make room, its thread on its way out
    Clock::time_point answeredAt;  // when its last answer went out (its own thread's)
    bool done = false;
  };

  static void signal(int fd) {
    if (fd < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }

  // Connections not yet ended, closed ones whose thread is on its way out included.
  std::size_t busyLocked() const {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done; }));
  }

  std::size_t closingLocked() const {
    return static_cast<std::size_t>(std::count_if(
        conns_.begin(), conns_.end(), [](const auto& c) { return c->closing && !c->done; }));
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

  // The connection idle longest, leaving out any whose client has sent bytes not yet read: that
  // one is about to be served (a burst of page loads is accepted faster than it is read).
  Conn* longestIdleLocked() {
    Conn* pick = nullptr;
    for (auto& c : conns_) {
      if (c->done || !c->idleSince || c->fd < 0) continue;
      int waiting = 0;
      if (::ioctl(c->fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
      if (pick == nullptr || *c->idleSince < *pick->idleSince) pick = c.get();
    }
    return pick;
  }

  void startConn(int fd, const sockaddr_storage& peer) {
    std::unique_lock lock(mu_);
    reapLocked();
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    while (true) {
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      const std::size_t closing = closingLocked();
      if (busyLocked() - closing < kMaxConnections) {
        if (closing < kMaxClosing) break;
        // Connections closed to make room end at once; many still on their way out means the
        // system is slow, and their threads count too.
        if (!cv_.wait_for(lock, kEvictWait,
                          [&] { return stopping_.load() || closingLocked() < kMaxClosing; })) {
          lock.unlock();
          refuse(fd);
          return;
        }
        continue;
      }
      Conn* idle = longestIdleLocked();
      if (idle == nullptr) {
        lock.unlock();
        refuse(fd);
        return;
      }
      // A connection idle for a moment only is most likely a browser's whose request is on its
      // way: it gets that moment before it counts as idle.
      const auto ripe = *idle->idleSince + kSettle;
      if (Clock::now() < ripe) {
        cv_.wait_until(lock, ripe, [&] { return stopping_.load(); });
        continue;
      }
      // Its thread sees the end of the stream at once and ends.
      idle->idleSince.reset();
      idle->closing = true;
      ::shutdown(idle->fd, SHUT_RDWR);
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->peer = peer;
    conn->idleSince = Clock::now();
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    try {
      c->thread = std::thread([self = shared_from_this(), c] { self->serveConn(*c); });
    } catch (const std::system_error&) {
      // No thread to be had (the system's limit): this connection is told to come back.
      conns_.pop_back();
      lock.unlock();
      refuse(fd);
    }
  }

  // Answers 503 on a connection the server does not serve, and closes it.
  static void refuse(int fd) {
    WebResponse res;
    res.status = 503;
    res.setHeader("Retry-After", "1");
    res.setContent(
        "The settings page has too many connections open right now. Try again in a moment.\n",
        "text/plain; charset=utf-8");
    const std::string out = responseHead(res, Persistence::Close) + res.body;
    // A new connection's send buffer is empty, so this does not wait.
    [[maybe_unused]] auto sent = os::sendNoSignal(fd, out.data(), out.size());
    ::shutdown(fd, SHUT_WR);
    // What the client has sent already is read, so that closing does not reset the connection
    // under the answer; nothing is waited for.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
  }

  void setIdle(Conn& c, std::optional<Clock::time_point> since) {
    std::lock_guard lock(mu_);
    c.idleSince = since;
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
    ConnSocket socket(c.fd, wakeRead_);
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
      // Idle from its answer on, so that connections answered in turn are idle in that order.
      setIdle(c, c.answeredAt);
    }
    // Closing with unread bytes (a refused body, a request after a malformed one) would reset the
    // connection, which can destroy the answer before the client has read it. So our side ends
    // first, and what the client still sends is read and dropped for a moment.
    ::shutdown(c.fd, SHUT_WR);
    drainBriefly(c.fd, wakeRead_);
    std::lock_guard lock(mu_);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
    cv_.notify_all();
  }

  static void drainBriefly(int fd, int wakeFd) {
    const auto until = Clock::now() + kDrainLimit;
    char buf[4096];
    for (std::size_t total = 0; total < kMaxDrained;) {
      if (waitFor(fd, POLLIN, wakeFd, until) != Wait::Ready) return;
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
    setIdle(c, std::nullopt);
    // The whole body is due within its limit of the head's end.
    socket.setDeadline(Clock::now() + kBodyLimit);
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
      // A body cut short leaves nobody to answer, and no form to act on; one that ran out of
      // time is told so.
      if (got == BodyRead::Failed) {
        if (socket.timedOut()) answerMalformed(socket, 408);
        return false;
      }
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
    c.answeredAt = Clock::now();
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

// What NewWeb hands out: the owner of a WebServer whose destruction is bounded.
class WebHandle final : public Web {
 public:
  WebHandle(Bridge& bridge, Store& store) : server_(std::make_shared<WebServer>(bridge, store)) {}
  ~WebHandle() override { server_->windDown(kDestroyGrace); }
  Result<void> Serve(WebListener& listener) override { return server_->Serve(listener); }
  void Shutdown(Clock::duration grace) override { server_->Shutdown(grace); }

 private:
  std::shared_ptr<WebServer> server_;
};

}  // namespace

std::unique_ptr<Web> NewWeb(Bridge& bridge, Store& store) {
  if (auto page = PreparePage(); !page) {
    logLine(page.error().message());
    std::exit(2);
  }
  return std::make_unique<WebHandle>(bridge, store);
}

}  // namespace belvane
