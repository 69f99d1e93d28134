// The threads that carry live audio from the input to the network ask the system to run them as
// soon as they are ready, the way audio programs do, wherever the system lets an ordinary user:
// on a busy computer (presentation and streaming software during a service) they are then not
// left waiting behind the other programs, and the listeners hear no gaps.
//
// macOS (priority_darwin.cpp): the QoS class user-interactive, which any program may take.
// Linux (priority_linux.cpp), the first that is granted:
//   1. a raised nice level (-11, as audio programs take), when RLIMIT_NICE allows it (an
//      administrator's grant, such as the audio group's limits);
//   2. the same through rtkit (org.freedesktop.RealtimeKit1 on the system bus), which desktops
//      offer;
//   3. nothing: the program never needs root and never relies on being root.
// Not real time: rtkit grants it only under RLIMIT_RTTIME, which kills the whole program when a
// real-time thread runs too long without sleeping, and the threads here run inside libraries
// (libpulse, libnice) that make no such promise. A nice level already puts them ahead of
// ordinary programs. A raised level never passes to children (a fork starts over).
#pragma once

namespace belvane {

enum class ThreadPriority {
  Unchanged,    // the system granted nothing
  Raised,       // Linux: a nice level below 0
  Interactive,  // macOS: QoS class user-interactive
};

// Asks for the calling thread once; later calls on the same thread return the first answer at
// once, until restoreThisThread. Never fails the caller, and waits for rtkit at most about a
// second in all.
ThreadPriority raiseThisThread();

// Gives the calling thread back the scheduling it had before raiseThisThread (a thread may always
// lower itself). A thread raised only while it carries audio: real time outside that work (a
// room's leaving, a pool's other tasks) would only risk the system's bound on real-time runs.
void restoreThisThread();

// Raised for its own life: the work on the road of live audio that runs on a thread of general
// use (a feed's task).
class RaisedWhileAlive {
 public:
  RaisedWhileAlive() : granted_(raiseThisThread()) {}
  ~RaisedWhileAlive() { restoreThisThread(); }
  RaisedWhileAlive(const RaisedWhileAlive&) = delete;
  RaisedWhileAlive& operator=(const RaisedWhileAlive&) = delete;
  ThreadPriority granted() const { return granted_; }

 private:
  ThreadPriority granted_;
};

// Asks, for every thread a child process (the media server, a capture's ffmpeg) has now, what
// raiseThisThread asks for its own threads short of real time: a raised nice level, through rtkit
// on Linux (which grants it for a process of the same user); threads the child starts later take
// the level of the thread that starts them. Call it as soon as the child runs. Nothing happens
// where nothing is granted (macOS sets a child's QoS at its start only, which fork does not
// offer). Returns how many threads were raised.
int raiseChildThreads(int pid);

const char* describe(ThreadPriority p);

}  // namespace belvane
