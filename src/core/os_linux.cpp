// The Linux forms of the calls in os.h: one atomic call each where Linux offers one.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os.h"

namespace belvane::os {

int openPipe(int fds[2], Blocking blocking) {
  return ::pipe2(fds, O_CLOEXEC | (blocking == Blocking::No ? O_NONBLOCK : 0));
}

int openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int acceptConnection(int listenFd, sockaddr* peer, socklen_t* peerLen) {
  return ::accept4(listenFd, peer, peerLen, SOCK_CLOEXEC);
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

short peerGoneEvents() { return POLLRDHUP; }

// POLLRDHUP shows the peer's close even while data waits unread, so Peer::Unknown is never
// returned here and the descriptor is not needed.
Peer peerAfterPoll(int, short revents) {
  return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? Peer::Gone : Peer::Open;
}

void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

int secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // getrandom may fill less than asked or be interrupted by a signal, so the loop goes on from
  // `done`.
  while (done < size) {
    ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

const char* signalAbbrev(int sig) { return ::sigabbrev_np(sig); }

void childDieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// The limit is capped at 40 before the cast, since an unlimited one would not fit an int.
void childRaisePriority() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return;
  // A limit of r allows nice levels down to 20 - r (an administrator's grant; 0 by default).
  const int lowest = 20 - static_cast<int>(rl.rlim_cur < 40 ? rl.rlim_cur : 40);
  // A limit of 25 gives -5; 40 gives -20, held at -11; 0 gives 20 and changes nothing.
  if (lowest < 0) ::setpriority(PRIO_PROCESS, 0, lowest < -11 ? -11 : lowest);
}

// Marking instead of closing keeps the report pipe usable until execve succeeds, so childExec can
// still send the errno of a failed one.
void childCloseOnExecAbove2() {
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
}

}  // namespace belvane::os
