// The macOS forms of the calls in os.h. macOS lacks the atomic Linux calls, so close-on-exec is
// set just after the descriptor is made: a process started by another thread in between may
// inherit it, which the child's own set-up cannot undo here.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string>

#include "core/os.h"

namespace belvane::os {

namespace {

bool setCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes `fd` keeping the errno of the failure that made us give it up.
int giveUp(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int openPipe(int fds[2], Blocking blocking) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!setCloseOnExec(fds[i]) || (blocking == Blocking::No && !setNonBlocking(fds[i]))) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

int openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  return setCloseOnExec(fd) ? fd : giveUp(fd);
}

int acceptConnection(int listenFd, sockaddr* peer, socklen_t* peerLen) {
  int fd = ::accept(listenFd, peer, peerLen);
  if (fd < 0) return -1;
  int on = 1;
  if (!setCloseOnExec(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return giveUp(fd);
  }
  return fd;
}

// SO_NOSIGPIPE, set by acceptConnection, turns the signal into EPIPE.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, 0);
}

// macOS reports a peer's close only as readable end of file, which a peek tells from data.
short peerGoneEvents() { return POLLIN; }

Peer peerAfterPoll(int fd, short revents) {
  if ((revents & (POLLHUP | POLLERR)) != 0) return Peer::Gone;
  if ((revents & POLLIN) == 0) return Peer::Open;
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Peer::Gone;
  if (n > 0) return Peer::Unknown;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::Open : Peer::Gone;
}

// macOS names only the calling thread, and takes no thread argument.
void nameThisThread(const char* name) { ::pthread_setname_np(name); }

int secureRandom(void* out, std::size_t size) {
  ::arc4random_buf(out, size);
  return 0;
}

// sys_signame spells the names in lower case ("kill"); the upper-case form is the usual one.
const char* signalAbbrev(int sig) {
  static const auto names = [] {
    std::array<std::string, NSIG> upper;
    for (int i = 1; i < NSIG; ++i) {
      for (const char* c = sys_signame[i]; *c != '\0'; ++c) {
        upper[i] += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
      }
    }
    return upper;
  }();
  if (sig <= 0 || sig >= NSIG) return nullptr;
  return names[sig].c_str();
}

// macOS has no parent-death signal. A child started to die with us still gets its own process
// group, which cancelling its scope kills, and the caller's check that the parent is still there;
// a child whose parent is killed outright lives on.
void childDieWithParent() {}

// macOS has no call that reaches every descriptor at once; the program's own descriptors are
// opened close-on-exec (this file, O_CLOEXEC), so only a library's stray ones can reach a child.
void childCloseOnExecAbove2() {}

// macOS sets a child's QoS class only through posix_spawn's attributes, and a nice level below 0
// only for root: a forked child keeps the default.
void childRaisePriority() {}

}  // namespace belvane::os
