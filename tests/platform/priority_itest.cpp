// The audio threads' priority on Linux, asked of a real D-Bus daemon with an rtkit stand-in on it
// that checks and grants requests as rtkit does (tests/support/rtkit_standin.py), and without
// one. The process's own limits are held at 0 (as they are for most users), so only rtkit can
// grant anything.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "platform/priority.h"
#include "support/env.h"
#include "support/rtkit_rig.h"

namespace belvane {
namespace {

using testsupport::RtkitRig;

// The system bus this process's D-Bus clients reach, while alive.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) : bus_("DBUS_SYSTEM_BUS_ADDRESS", address) {}

 private:
  testsupport::EnvGuard bus_;
};

// What a fresh thread was given, as the kernel tells it afterwards.
struct Seen {
  ThreadPriority got = ThreadPriority::Unchanged;
  ThreadPriority again = ThreadPriority::Unchanged;
  long tid = 0;
  int policy = -1;
  int rtPriority = -1;
  int nice = 99;
  bool childStartsNormal = false;
};

Seen raiseOnANewThread() {
  Seen s;
  std::thread([&s] {
    s.got = raiseThisThread();
    s.again = raiseThisThread();
    s.tid = ::syscall(SYS_gettid);
    s.policy = ::sched_getscheduler(0);
    sched_param p{};
    ::sched_getparam(0, &p);
    s.rtPriority = p.sched_priority;
    errno = 0;
    s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
    // A child started from this thread (ffmpeg, the media server) begins at normal priority.
    const pid_t child = ::fork();
    if (child == 0) {
      const bool normal =
          ::sched_getscheduler(0) == SCHED_OTHER && ::getpriority(PRIO_PROCESS, 0) == 0;
      ::_exit(normal ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    s.childStartsNormal = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }).join();
  return s;
}

rlimit limitOf(int resource) {
  rlimit rl{};
  ::getrlimit(resource, &rl);
  return rl;
}

class ThreadPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Most users have no grant of their own; rtkit is what a desktop offers them.
    for (int r : {RLIMIT_RTPRIO, RLIMIT_NICE}) {
      rlimit rl = limitOf(r);
      rl.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(r, &rl), 0);
    }
  }
};

TEST_F(ThreadPriorityTest, WithoutASystemBusNothingChanges) {
  SystemBusAt bus("unix:path=/nonexistent/system_bus_socket");
  const rlimit before = limitOf(RLIMIT_RTTIME);
  Seen s = raiseOnANewThread();
  EXPECT_EQ(s.got, ThreadPriority::Unchanged);
  EXPECT_EQ(s.again, ThreadPriority::Unchanged);
  EXPECT_EQ(s.policy, SCHED_OTHER);
  EXPECT_EQ(s.nice, 0);
  EXPECT_EQ(limitOf(RLIMIT_RTTIME).rlim_max, before.rlim_max);
}

TEST_F(ThreadPriorityTest, ABusWithoutRtkitChangesNothing) {
  auto rig = RtkitRig::Start({.withRtkit = false});
  ASSERT_TRUE(rig.ok()) << rig.error().message();
  SystemBusAt bus((*rig)->address());
  Seen s = raiseOnANewThread();
  EXPECT_EQ(s.got, ThreadPriority::Unchanged);
  EXPECT_EQ(s.policy, SCHED_OTHER);
  EXPECT_EQ(s.nice, 0);
}

// rtkit grants a raised nice level, down to its floor; never real time, which rtkit grants
// only under a bound on real-time runs that kills the whole program when a thread overruns it.
TEST_F(ThreadPriorityTest, RtkitRaisesTheThreadToANiceLevelWithinItsFloor) {
  struct Case {
    int minNice;
    int expected;
  };
  for (const Case c : {Case{-15, -11}, Case{-5, -5}}) {
    auto rig = RtkitRig::Start({.minNice = c.minNice});
    ASSERT_TRUE(rig.ok()) << rig.error().message();
    SystemBusAt bus((*rig)->address());
    const rlimit rttime = limitOf(RLIMIT_RTTIME);
    Seen s = raiseOnANewThread();
    EXPECT_EQ(s.got, ThreadPriority::Raised) << c.minNice;
    EXPECT_EQ(s.again, ThreadPriority::Raised);
    EXPECT_EQ(s.policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    EXPECT_EQ(s.nice, c.expected);
    EXPECT_TRUE(s.childStartsNormal);
    EXPECT_EQ(limitOf(RLIMIT_RTTIME).rlim_max, rttime.rlim_max) << "the process's limits changed";
    auto asked = (*rig)->requests();
    ASSERT_EQ(asked.size(), 1u) << "asked again for the same thread";
    EXPECT_EQ(asked[0].value("method", ""), "MakeThreadHighPriorityWithPID");
    EXPECT_EQ(asked[0].value("pid", 0), ::getpid());
    EXPECT_EQ(asked[0].value("tid", 0L), s.tid);
    EXPECT_EQ(asked[0].value("priority", 0), c.expected);
    EXPECT_TRUE(asked[0].value("granted", false)) << asked[0].value("why", "");
  }
}

TEST_F(ThreadPriorityTest, ARefusalChangesNothing) {
  // A floor of 0: rtkit refuses every raised level.
  auto rig = RtkitRig::Start({.minNice = 0});
  ASSERT_TRUE(rig.ok()) << rig.error().message();
  SystemBusAt bus((*rig)->address());
  Seen s = raiseOnANewThread();
  EXPECT_EQ(s.got, ThreadPriority::Unchanged);
  EXPECT_EQ(s.policy, SCHED_OTHER);
  EXPECT_EQ(s.nice, 0);
}

// A child's threads (the media server, a capture's ffmpeg) are raised through rtkit, and only
// through it: without one, nothing changes and nothing is said.
TEST_F(ThreadPriorityTest, AChildsThreadsAreRaisedThroughRtkitAndLeftAloneWithoutIt) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  {
    SystemBusAt bus("unix:path=/nonexistent/system_bus_socket");
    EXPECT_EQ(raiseChildThreads(child), 0);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 0);
  }
  auto rig = RtkitRig::Start({.minNice = -15});
  ASSERT_TRUE(rig.ok()) << rig.error().message();
  SystemBusAt bus((*rig)->address());
  EXPECT_EQ(raiseChildThreads(child), 1);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child)), -11);
  auto asked = (*rig)->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].value("method", ""), "MakeThreadHighPriorityWithPID");
  EXPECT_EQ(asked[0].value("pid", 0), child);
  EXPECT_EQ(asked[0].value("tid", 0), child);
  EXPECT_TRUE(asked[0].value("granted", false)) << asked[0].value("why", "");
  EXPECT_EQ(raiseChildThreads(::getpid() + 4194304), 0) << "no such process";
}

// Raised only while it carries audio: afterwards the thread has its own scheduling back, and a
// new raise asks again.
TEST_F(ThreadPriorityTest, ARaisedThreadGetsItsOwnSchedulingBack) {
  auto rig = RtkitRig::Start({.minNice = -15});
  ASSERT_TRUE(rig.ok()) << rig.error().message();
  SystemBusAt bus((*rig)->address());
  int during = 99, after = -1, afterNice = 99, again = 99;
  std::thread([&] {
    {
      RaisedWhileAlive raised;
      EXPECT_EQ(raised.granted(), ThreadPriority::Raised);
      errno = 0;
      during = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }
    after = ::sched_getscheduler(0);
    errno = 0;
    afterNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(raiseThisThread(), ThreadPriority::Raised);
    errno = 0;
    again = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    restoreThisThread();
    restoreThisThread();
  }).join();
  EXPECT_EQ(during, -11);
  EXPECT_EQ(after, SCHED_OTHER);
  EXPECT_EQ(afterNice, 0);
  EXPECT_EQ(again, -11);
  EXPECT_EQ((*rig)->requests().size(), 2u);
}

}  // namespace
}  // namespace belvane
