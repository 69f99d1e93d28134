// The few system calls whose Linux form has no twin on macOS. os_linux.cpp and os_darwin.cpp hold
// the two forms; CMake builds the one for the system, so callers need no #if of their own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace belvane::os {

enum class Blocking { Yes, No };

// A pipe whose two ends close on exec (and never block, with Blocking::No). 0, or -1 with errno.
int openPipe(int fds[2], Blocking blocking);

// A socket that closes on exec. The descriptor, or -1 with errno.
int openSocket(int family, int type, int protocol);

// Accepts a connection whose descriptor closes on exec and whose writes never raise SIGPIPE.
// The descriptor, or -1 with errno.
int acceptConnection(int listenFd, sockaddr* peer, socklen_t* peerLen);

// send() that reports a departed peer as EPIPE instead of raising SIGPIPE (the socket must come
// from acceptConnection).
ssize_t sendNoSignal(int fd, const void* data, std::size_t size);

// What the system tells about a connection's peer while a request is being answered.
enum class Peer {
  Open,    // nothing new
  Gone,    // the peer closed its side or the connection broke
  Unknown  // data waits unread, which hides whether the peer has closed since
};
// The poll events that report a departed peer, beside POLLHUP and POLLERR.
short peerGoneEvents();
// Reads a poll result for peerGoneEvents() on `fd`.
Peer peerAfterPoll(int fd, short revents);

// Names the calling thread for debuggers and crash reports (at most 15 characters show on Linux).
void nameThisThread(const char* name);

// Fills `out` with `size` bytes from the system's cryptographic random source. 0, or an errno.
int secureRandom(void* out, std::size_t size);

// The signal's short name without "SIG" ("KILL", "SEGV"), or nullptr when the system has none.
const char* signalAbbrev(int sig);

// Between fork and exec; both only make async-signal-safe calls.
// Asks for SIGKILL when the parent ends, where the system offers that.
void childDieWithParent();
// Marks every descriptor above 2 close-on-exec, where the system offers that in one call.
void childCloseOnExecAbove2();
// Lowers the child's nice level (to at most -11) as far as its limits let an ordinary user,
// where the system has such limits; never more than they allow, so never by being root.
void childRaisePriority();

}  // namespace belvane::os
