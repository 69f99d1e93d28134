/*
 * Starts real programs such as /bin/sh, cat and sleep, and checks how they end, where their
 * streams lead and what is left behind. The tests start children through mustStart(), which yields
 * a handle or null, or call Process::start() directly where a failure is expected or the caller is
 * a forked process. Small helpers then look from the outside through /proc: which descriptors a
 * process holds, which children exist, and whether a pid still runs. Leak checks compare the
 * descriptor set before and after and want an empty child list, so a child left behind by one test
 * would also fail a later one in the same process. The 30 s sleeps stand for children that must be
 * killed, not waited out.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace belvane {
namespace {

using namespace std::chrono_literals;

// Returns at end of file, which a pipe reports only once every write end is closed. A caller must
// therefore make sure the child exits or closes the stream, or this blocks. A read error other
// than an interrupted call ends the loop with the bytes gathered so far.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    // A signal may interrupt the read before any data arrives; that is not the end of the stream,
    // so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Descriptor numbers are kept as text, so two snapshots can be compared as sets. A directory that
// can't be opened, such as that of a process that has gone, gives an empty set.
std::set<std::string> fdsOf(const std::string& procDir) {
  std::set<std::string> fds;
  DIR* d = opendir((procDir + "/fd").c_str());
  if (d == nullptr) return fds;
  // Listing /proc/self/fd needs a descriptor of its own, which would show up in that very listing.
  // It is left out so that the set shows what was open before the call.
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    fds.insert(name);
  }
  closedir(d);
  return fds;
}

// Children of this process that still exist, zombies included.
std::vector<pid_t> childrenOfSelf() {
  std::vector<pid_t> kids;
  // The kernel lists children under the thread that created them, so the files of all threads are
  // read, not just that of the main thread.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) kids.push_back(pid);
  }
  return kids;
}

// True once `pid` no longer runs (gone, or a zombie nobody has reaped yet).
bool deadWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The state is looked at before the clock, so even a limit of zero gets one check.
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No line to read means the process has gone entirely.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a ')', so the last
    // ')' is the anchor. In "12 (a) b) Z 1" it is the one after b, and the state letter follows
    // two characters later: 'Z', a zombie.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Records a test failure and returns null when the start fails. ASSERT macros can't be used in a
// function that returns a value, so the caller has to stop the test itself with ASSERT_TRUE before
// it uses the pointer.
std::unique_ptr<Process> mustStart(const Scope& scope, Invocation inv) {
  auto p = Process::start(scope, std::move(inv));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(ExitStatus, DescribesTheEndInASentence) {
  EXPECT_EQ((ExitStatus{true, 0, 0}).describe(), "it ended with exit code 0.");
  EXPECT_EQ((ExitStatus{true, 3, 0}).describe(), "it ended with exit code 3.");
  EXPECT_EQ((ExitStatus{false, -1, SIGKILL}).describe(),
            "it was stopped by signal SIGKILL (Killed).");
  EXPECT_EQ((ExitStatus{false, -1, SIGTERM}).describe(),
            "it was stopped by signal SIGTERM (Terminated).");
  EXPECT_EQ((ExitStatus{false, -1, SIGINT}).describe(),
            "it was stopped by signal SIGINT (Interrupt).");
  // The fourth field marks a core dump; the shorter initialisers leave it at its default, and
  // their sentences don't mention one.
  EXPECT_EQ((ExitStatus{false, -1, SIGSEGV, true}).describe(),
            "it was stopped by signal SIGSEGV (Segmentation fault) and left a core dump.");
  // A signal without a short name is given by number, with the system's description.
  EXPECT_EQ((ExitStatus{false, -1, 40}).describe(),
            "it was stopped by signal 40 (" + std::string(strsignal(40)) + ").");
  // Neither an exit nor a signal number: the sentence must admit that instead of naming signal 0.
  EXPECT_EQ((ExitStatus{false, -1, 0}).describe(), "it ended, and the system did not say how.");
}

TEST(Process, ExitStatuses) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0, "it ended with exit code 0."},
      {"exit 3", true, 3, 0, "it ended with exit code 3."},
      {"exit 255", true, 255, 0, "it ended with exit code 255."},
      {"kill -TERM $$", false, -1, SIGTERM, "it was stopped by signal SIGTERM (Terminated)."},
      {"kill -KILL $$", false, -1, SIGKILL, "it was stopped by signal SIGKILL (Killed)."},
  };
  for (const auto& c : cases) {
    // The background scope can't be cancelled, so here only the script itself decides how the
    // child ends. In the kill cases $$ is the shell's own pid, so the shell is the process that
    // dies by the signal.
    auto p = mustStart(Scope::background(), {{"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(p);
    const ExitStatus s = p->wait();
    EXPECT_EQ(s.exited, c.exited) << c.script;
    EXPECT_EQ(s.code, c.code) << c.script;
    EXPECT_EQ(s.signal, c.signal) << c.script;
    EXPECT_EQ(s.describe(), c.text) << c.script;
    EXPECT_EQ(s.success(), c.code == 0 && c.exited) << c.script;
    // A second wait gives the same answer without blocking.
    EXPECT_EQ(p->wait().describe(), c.text);
  }
}

TEST(Process, PipesStdinToStdout) {
  Invocation inv{{"/bin/cat"}, StdinMode::Pipe, StdoutMode::Pipe, StderrMode::Null};
  auto p = mustStart(Scope::background(), inv);
  ASSERT_TRUE(p);
  ASSERT_GE(p->stdinFd(), 0);
  const std::string text = "line one\nline two\n";
  // The 18 bytes fit easily into an empty pipe, so writing everything before reading anything
  // can't block.
  ASSERT_EQ(write(p->stdinFd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // cat ends only when its input ends. Without this close it would keep its output open, and the
  // readAll() below would never return.
  p->closeStdin();
  EXPECT_EQ(p->stdinFd(), -1);
  EXPECT_EQ(readAll(p->stdoutFd()), text);
  EXPECT_TRUE(p->wait().success());
}

std::string linkOf(const std::string& path) {
  char buf[256] = {};
  // readlink() adds no terminating zero, so the string is built from the returned length. A failed
  // call gives an empty string.
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(Process, StreamsGoWhereAsked) {
  // Where the child's three descriptors lead, seen from outside while it runs.
  auto where = [](StdinMode in, StdoutMode out, StderrMode err) {
    // The child lives only until the lambda returns, when the handle goes out of scope. The links
    // are read before that and returned as plain text.
    auto p = mustStart(Scope::background(), {{"/bin/sleep", "30"}, in, out, err});
    std::vector<std::string> links;
    if (!p) return links;
    for (int i = 0; i < 3; ++i) {
      links.push_back(linkOf("/proc/" + std::to_string(p->pid()) + "/fd/" + std::to_string(i)));
    }
    return links;
  };
  // Inherited streams must lead to the same targets as ours, whatever the test run has attached to
  // them, so those are read here and not assumed.
  const std::string ours1 = linkOf("/proc/self/fd/1");
  const std::string ours2 = linkOf("/proc/self/fd/2");

  auto nulls = where(StdinMode::Null, StdoutMode::Null, StderrMode::Null);
  EXPECT_EQ(nulls, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  auto pipes = where(StdinMode::Pipe, StdoutMode::Pipe, StderrMode::Capture);
  ASSERT_EQ(pipes.size(), 3u);
  // rfind() with position 0 can match only at the start, so this is a prefix test. The rest of the
  // link text identifies the pipe, which is why different texts below mean three separate pipes.
  for (const auto& l : pipes) EXPECT_EQ(l.rfind("pipe:", 0), 0u) << l;
  EXPECT_NE(pipes[0], pipes[1]);
  EXPECT_NE(pipes[1], pipes[2]);
  EXPECT_NE(pipes[0], pipes[2]);

  auto inherited = where(StdinMode::Null, StdoutMode::Inherit, StderrMode::Inherit);
  EXPECT_EQ(inherited, (std::vector<std::string>{"/dev/null", ours1, ours2}));
}

TEST(Process, CapturesStderrAndExitCode) {
  Invocation inv{{"/bin/sh", "-c", "echo out; echo 'oops: bad input' >&2; exit 2"},
                 StdinMode::Null,
                 StdoutMode::Pipe,
                 StderrMode::Capture};
  auto p = mustStart(Scope::background(), inv);
  ASSERT_TRUE(p);
  // Output is drained before the wait, and the captured stderr is read after it, when the child
  // has finished writing.
  EXPECT_EQ(readAll(p->stdoutFd()), "out\n");
  const ExitStatus s = p->wait();
  EXPECT_EQ(s.describe(), "it ended with exit code 2.");
  EXPECT_EQ(p->stderrText(), "oops: bad input\n");
}

TEST(Process, StderrKeepsOnlyTheTail) {
  // 3 MiB of 'a' then the last words: the buffer keeps the end, where the error usually is.
  Invocation inv{
      {"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' a >&2; echo last words >&2"},
      StdinMode::Null,
      StdoutMode::Null,
      StderrMode::Capture};
  auto p = mustStart(Scope::background(), inv);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait().success());
  const std::string err = p->stderrText();
  // The child writes 3145728 + 11 bytes. A size of exactly kStderrKeep shows both that the excess
  // was dropped and that the buffer is filled to its limit.
  EXPECT_EQ(err.size(), Process::kStderrKeep);
  EXPECT_TRUE(err.ends_with("aaaalast words\n"));
}

TEST(Process, StartFailures) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("belvane-proc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string plain = (dir / "plain.txt").string();
  std::ofstream(plain) << "not a program\n";
  // Modes are set explicitly because the umask would otherwise have a say in them. Without an
  // execute bit the start must be refused with "permission denied".
  chmod(plain.c_str(), 0644);
  const std::string garbage = (dir / "garbage").string();
  // The literal is split because 'E' is a hex digit: written in one piece, the escape would
  // swallow it. The file begins like an ELF program but has no valid header, so it passes the
  // permission check and fails as a bad format.
  std::ofstream(garbage) << "\x7f"
                         << "ELF nonsense";
  chmod(garbage.c_str(), 0755);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {dir.string(), "fork/exec " + dir.string() + ": permission denied"},
      {garbage, "fork/exec " + garbage + ": exec format error"},
  };
  // Taken after the files above have been written and closed, so any difference at the end comes
  // from the failed starts.
  const auto before = fdsOf("/proc/self");
  for (const auto& [path, want] : cases) {
    auto p = Process::start(Scope::background(), {{path, "arg"}});
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_EQ(p.error().message(), want);
  }
  // An empty command has no program to name, so it gets a message of its own without a path.
  auto empty = Process::start(Scope::background(), {{}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "exec: no command");
  auto collected = runCollect(Scope::background(), {"/nonexistent/prog"});
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  EXPECT_EQ(fdsOf("/proc/self"), before);
  // A failed start must also leave no child behind, not even a zombie.
  EXPECT_TRUE(childrenOfSelf().empty());
  fs::remove_all(dir);
}

// /bin/true could run without trouble, so the error can come only from the scope. Both ways of
// ending are covered, a cancel and a deadline that lies one second in the past, and both entry
// points must pass on the scope's own message.
TEST(Process, StartUnderEndedScopeFailsWithItsError) {
  Scope cancelled = Scope::background().child();
  cancelled.cancel();
  auto p = Process::start(cancelled, {{"/bin/true"}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "context canceled");

  Scope expired = Scope::background().withTimeout(-1s);
  auto q = runCollect(expired, {"/bin/true"});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "context deadline exceeded");
}

TEST(Process, CancelKillsAndWakesWait) {
  Scope scope = Scope::background().child();
  auto p = mustStart(scope, {{"/bin/sleep", "30"}});
  ASSERT_TRUE(p);
  // The delay gives the main thread time to block in wait(), so the cancel has to wake it. The
  // join comes before the checks, so the thread has ended whatever they find.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    scope.cancel();
  });
  const ExitStatus s = p->wait();
  canceller.join();
  EXPECT_EQ(s.signal, SIGKILL) << s.describe();
  EXPECT_EQ(s.describe(), "it was stopped by signal SIGKILL (Killed).");
}

TEST(Process, DeadlineKills) {
  Scope scope = Scope::background().withTimeout(200ms);
  // The exec makes sleep take the shell's place, so a single process holds the output pipe.
  auto out = runCollect(scope, {"/bin/sh", "-c", "echo started; exec sleep 30"});
  // Being killed by the deadline is not an error of runCollect(): the result is ok, keeps the
  // output written until then, and tells of the kill in its status.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "started\n");
  EXPECT_EQ(out->status.describe(), "it was stopped by signal SIGKILL (Killed).");
  ASSERT_TRUE(scope.err().has_value());
  EXPECT_EQ(scope.err()->message(), "context deadline exceeded");
}

TEST(Process, CancelTakesTheWholeProcessGroup) {
  // A shell whose background helper holds the captured stderr: if only the shell died, wait()
  // would sit until the helper's 30 s are up.
  Scope scope = Scope::background().child();
  Invocation inv{{"/bin/sh", "-c", "sleep 30 & echo $!; wait"},
                 StdinMode::Null,
                 StdoutMode::Pipe,
                 StderrMode::Capture};
  auto p = mustStart(scope, inv);
  ASSERT_TRUE(p);
  // Read byte by byte up to the newline, because the helper inherits stdout as well and end of
  // file won't come while it lives.
  std::string line;
  char c = 0;
  while (read(p->stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t helper = std::stoi(line);
  scope.cancel();
  // The helper is the shell's child and not ours, so it can't be waited for here, only watched. A
  // zombie counts as dead, since whoever inherits it may reap it later.
  EXPECT_TRUE(deadWithin(helper, 5s));
  EXPECT_EQ(p->wait().describe(), "it was stopped by signal SIGKILL (Killed).");
}

TEST(Process, KillWhileAnotherThreadWaits) {
  auto p = mustStart(Scope::background(), {{"/bin/sleep", "30"}});
  ASSERT_TRUE(p);
  // Written by the waiting thread and read here only after join(), so it needs no lock.
  ExitStatus seen;
  std::thread waiter([&] { seen = p->wait(); });
  std::this_thread::sleep_for(50ms);
  // kill() must get through while wait() is blocked in the other thread; if it had to queue behind
  // that wait, the test would last the full 30 s.
  p->kill();
  waiter.join();
  EXPECT_EQ(seen.describe(), "it was stopped by signal SIGKILL (Killed).");
  p->kill();  // after the reap: must not signal anything
  EXPECT_EQ(p->wait().describe(), "it was stopped by signal SIGKILL (Killed).");
}

TEST(Process, ConcurrentWaitersAgree) {
  auto p = mustStart(Scope::background(), {{"/bin/sh", "-c", "echo err >&2; sleep 0.2; exit 7"},
                                           StdinMode::Null,
                                           StdoutMode::Null,
                                           StderrMode::Capture});
  ASSERT_TRUE(p);
  // Sized up front so that the elements never move: each thread keeps a reference to its own
  // string and writes only there.
  std::vector<std::string> seen(4);
  std::vector<std::thread> waiters;
  for (auto& s : seen) {
    waiters.emplace_back([&p, &s] {
      // stderrText() is called after wait() in every thread, so each must see the complete text,
      // whichever of them actually reaped the child.
      s = p->wait().describe();
      s += "|" + p->stderrText();
    });
  }
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "it ended with exit code 7.|err\n");
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    auto p = mustStart(Scope::background(), {{"/bin/sleep", "30"}});
    ASSERT_TRUE(p);
    // Saved now because the handle is destroyed at the end of this block. Signal 0 sends nothing
    // and only asks whether the pid exists; it would still succeed for a zombie, so ESRCH proves
    // that the child was reaped.
    pid = p->pid();
  }
  // Reaped, so not even a zombie remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ChildrenHoldOnlyTheirOwnStreams) {
  // A descriptor opened without close-on-exec (as some libraries do), and a running sibling
  // with pipes of its own.
  int leaky[2];
  // Both ends stay open in this process while the second child starts, so they would turn up in
  // its listing if they were passed on.
  ASSERT_EQ(pipe(leaky), 0);
  auto sibling = mustStart(Scope::background(),
                           {{"/bin/cat"}, StdinMode::Pipe, StdoutMode::Pipe, StderrMode::Capture});
  ASSERT_TRUE(sibling);

  auto p =
      mustStart(Scope::background(),
                {{"/bin/sleep", "30"}, StdinMode::Pipe, StdoutMode::Pipe, StderrMode::Capture});
  ASSERT_TRUE(p);
  // The program may briefly hold a file of its own while it starts (the dynamic loader, locale
  // data); an inherited descriptor would stay for good, so wait for the steady state.
  const std::set<std::string> own{"0", "1", "2"};
  // Polls for up to 200 × 10 ms = 2 s and returns the last set seen, so a failure prints the
  // descriptors that stayed open.
  auto settled = [&](pid_t pid) {
    std::set<std::string> fds;
    for (int i = 0; i < 200; ++i) {
      fds = fdsOf("/proc/" + std::to_string(pid));
      if (fds == own) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fds;
  };
  EXPECT_EQ(settled(p->pid()), own);
  // The sibling is checked too. A child that held another's pipe ends would keep that stream from
  // ever reaching end of file.
  EXPECT_EQ(settled(sibling->pid()), own);
  close(leaky[0]);
  close(leaky[1]);
}

TEST(Process, ManyCyclesLeaveNoZombieAndNoDescriptor) {
  // Two hundred rounds make even a rare leak add up. The remainders by 2 and 3 together cover all
  // six pairings of stream setup and ending: round 0 is pipes with cancel, 1 null with kill, 2
  // pipes with destructor, 3 null with cancel, and so on.
  const auto before = fdsOf("/proc/self");
  for (int i = 0; i < 200; ++i) {
    Scope scope = Scope::background().child();
    Invocation inv{{"/bin/sleep", "30"}, StdinMode::Pipe, StdoutMode::Pipe, StderrMode::Capture};
    if (i % 2 == 1)
      inv = {{"/bin/sleep", "30"}, StdinMode::Null, StdoutMode::Null, StderrMode::Null};
    // Declared after the scope, so it is destroyed first, while the scope still exists.
    auto p = mustStart(scope, inv);
    ASSERT_TRUE(p);
    if (i % 3 == 0) {
      scope.cancel();
      EXPECT_EQ(p->wait().signal, SIGKILL);
    } else if (i % 3 == 1) {
      p->kill();
    }  // else: the destructor kills
  }
  EXPECT_EQ(fdsOf("/proc/self"), before);
  EXPECT_TRUE(childrenOfSelf().empty());
}

TEST(Process, ChildDiesWithItsParent) {
  // A go-between process starts a long child and dies without cleaning up; the child must follow.
  int report[2];
  // Close-on-exec keeps the sleep from holding the write end, yet the forked go-between still has
  // it, because fork() alone closes nothing.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // This runs in the forked copy, so no test macros are used; a failed start is reported as pid
    // -1, which the parent's check for a positive pid catches.
    auto p = Process::start(Scope::background(), {{"/bin/sleep", "30"}});
    const pid_t pid = p.ok() ? (*p)->pid() : -1;
    (void)!write(report[1], &pid, sizeof pid);
    _exit(0);  // no destructors: the Process is not killed by us
  }
  // With our own write end closed, a go-between that dies without reporting gives end of file here
  // instead of a read that blocks forever.
  close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  close(report[0]);
  int st = 0;
  // Makes sure that the go-between is dead before the long child is watched, and reaps it so that
  // it doesn't show up in another test's child list.
  waitpid(middle, &st, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(deadWithin(grandchild, 5s));
}

TEST(RunCollect, CollectsBothStreams) {
  auto out = runCollect(Scope::background(),
                        {"/bin/sh", "-c", "printf 'a b'; printf 'warn' >&2; read x; exit 4"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "a b");
  EXPECT_EQ(out->err, "warn");
  EXPECT_EQ(out->status.describe(),
            "it ended with exit code 4.");  // `read` met the null device at once
}

TEST(StartDetached, RunsOnItsOwnAndLeavesNothingToReap) {
  namespace fs = std::filesystem;
  const fs::path mark =
      fs::temp_directory_path() / ("belvane-detached-" + std::to_string(getpid()));
  // A file left by an earlier run with the same pid would otherwise be taken for the answer.
  fs::remove(mark);
  const auto before = fdsOf("/proc/self");
  // The script writes its whole stdin, a '|' and its session id. With an empty stdin the line
  // starts with '|' at once.
  auto r =
      startDetached({"/bin/sh", "-c", "echo \"$(cat)|$(ps -o sid= -p $$)\" > " + mark.string()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string text;
  // Waits up to 500 × 10 ms = 5 s. A missing or still empty file leaves the text empty, so the
  // loop simply looks again.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(mark);
    std::getline(in, text);
  }
  ASSERT_FALSE(text.empty());
  // stdin was the null device; the session is its own, not ours.
  EXPECT_EQ(text.substr(0, 1), "|");
  // ps may pad the number with blanks, which stoi() skips.
  EXPECT_NE(std::stoi(text.substr(1)), getsid(0));
  EXPECT_TRUE(childrenOfSelf().empty());
  EXPECT_EQ(fdsOf("/proc/self"), before);
  fs::remove(mark);

  // Even a detached start must report a program that can't be run, and clean up after itself.
  auto bad = startDetached({"/nonexistent/opener", "x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "fork/exec /nonexistent/opener: no such file or directory");
  EXPECT_TRUE(childrenOfSelf().empty());
}

TEST(LookPath, FindsOnlyRunnableFiles) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("belvane-path-" + std::to_string(getpid()));
  const fs::path a = root / "a", b = root / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto make = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
  };
  // Directory a comes first in PATH but holds unsuitable entries: a file without the execute bit
  // and a directory. The runnable namesakes in b must be found behind them, while "tool" is
  // runnable in both and must come from a.
  make(a / "notexec", 0644);
  make(b / "notexec", 0755);
  fs::create_directories(a / "isdir");
  make(b / "isdir", 0755);
  make(a / "tool", 0700);
  make(b / "tool", 0755);
  // Lies in the current directory, where only an explicit "./" may find it.
  make(fs::path("relonly-belvane-" + std::to_string(getpid())), 0755);

  const char* old = getenv("PATH");
  // Copied because the pointer from getenv() may no longer be valid once PATH is changed.
  const std::string saved = old ? old : "";
  // Four entries: a relative one, an empty one, a, and b with a trailing slash. The paths expected
  // from b have a single slash, so the trailing one must not be doubled.
  setenv("PATH", ("relative::" + a.string() + ":" + b.string() + "/").c_str(), 1);
  const std::string rel = "relonly-belvane-" + std::to_string(getpid());
  EXPECT_EQ(lookPath("tool"), (a / "tool").string());
  EXPECT_EQ(lookPath("notexec"), (b / "notexec").string());
  EXPECT_EQ(lookPath("isdir"), (b / "isdir").string());
  EXPECT_EQ(lookPath("missing"), "");
  EXPECT_EQ(lookPath(rel), "");  // the empty entry means ".", which is not searched
  EXPECT_EQ(lookPath(""), "");
  // A name with a slash bypasses PATH: b's tool is returned although a comes first. It must still
  // be runnable, as the next check shows.
  EXPECT_EQ(lookPath((b / "tool").string()), (b / "tool").string());
  EXPECT_EQ(lookPath((a / "notexec").string()), "");
  EXPECT_EQ(lookPath("./" + rel), "./" + rel);
  unsetenv("PATH");
  EXPECT_EQ(lookPath("tool"), "");
  setenv("PATH", saved.c_str(), 1);
  fs::remove(rel);
  fs::remove_all(root);
}

}  // namespace
}  // namespace belvane
