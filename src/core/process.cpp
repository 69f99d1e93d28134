#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os.h"
#include "core/sys.h"

extern char** environ;

namespace belvane {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (os::openPipe(fds, os::Blocking::Yes) != 0) return sysError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> openNull() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return sysError("open /dev/null", errno);
  return fd;
}

// Everything the child needs, prepared before fork: after it only async-signal-safe calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // -1 keeps ours
  int report = -1;              // the exec errno goes here; close-on-exec tells success
  bool newSession = false;      // else a process group of its own
  bool dieWithParent = false;
  bool raise = false;
  pid_t parent = 0;
};

[[noreturn]] void childFail(int report, int e) {
  while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void childExec(const ChildPlan& p) {
  // Our blocked signals and an ignored SIGPIPE would otherwise carry over into the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  if (p.newSession) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  if (p.dieWithParent) {
    os::childDieWithParent();
    // The parent may have died before the call above took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.raise) os::childRaisePriority();
  // Move sources out of 0..2 first so that one dup2 cannot overwrite another's source.
  int src[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
  for (int& fd : src) {
    if (fd >= 0 && fd <= 2) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) childFail(p.report, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) childFail(p.report, errno);
  }
  // Descriptors opened by libraries without close-on-exec must not reach the program either.
  os::childCloseOnExecAbove2();
  ::execve(p.path, p.argv, p.envp);
  childFail(p.report, errno);
}

// Reads the exec report after the child ends or execs: 0 on success, else the child's errno.
int readReport(int fd) {
  int e = 0;
  ssize_t n = 0;
  while ((n = ::read(fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.coreDumped = WCOREDUMP(st);
  }
  return s;
}

void waitReaped(pid_t pid, int* st) {
  while (::waitpid(pid, st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "it ended with exit code " + std::to_string(code) + ".";
  if (signal <= 0) return "it ended, and the system did not say how.";
  const char* abbrev = os::signalAbbrev(signal);
  std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
  const char* meaning = ::strsignal(signal);
  std::string text = "it was stopped by signal " + name;
  if (meaning != nullptr && *meaning != '\0') text += std::string(" (") + meaning + ")";
  if (coreDumped) text += " and left a core dump";
  return text + ".";
}

Result<std::unique_ptr<Process>> Process::start(const Scope& scope, Invocation inv) {
  if (inv.argv.empty() || inv.argv[0].empty()) return Error("exec: no command");
  if (auto err = scope.err()) return *err;

  UniqueFd null;
  if (inv.stdinMode == StdinMode::Null || inv.stdoutMode == StdoutMode::Null ||
      inv.stderrMode == StderrMode::Null) {
    auto n = openNull();
    if (!n) return n.error();
    null = std::move(*n);
  }
  Pipe in, out, err;
  for (auto [wanted, pipe] : {std::pair{inv.stdinMode == StdinMode::Pipe, &in},
                              std::pair{inv.stdoutMode == StdoutMode::Pipe, &out},
                              std::pair{inv.stderrMode == StderrMode::Capture, &err}}) {
    if (!wanted) continue;
    auto p = makePipe();
    if (!p) return p.error();
    *pipe = std::move(*p);
  }
  auto report = makePipe();
  if (!report) return report.error();

  ChildPlan plan;
  auto argv = cStrings(inv.argv);
  plan.path = argv[0];
  plan.argv = argv.data();
  plan.envp = environ;
  plan.stdio[0] = inv.stdinMode == StdinMode::Pipe ? in.read.get() : null.get();
  plan.stdio[1] = inv.stdoutMode == StdoutMode::Pipe   ? out.write.get()
                  : inv.stdoutMode == StdoutMode::Null ? null.get()
                                                       : -1;
  plan.stdio[2] = inv.stderrMode == StderrMode::Capture ? err.write.get()
                  : inv.stderrMode == StderrMode::Null  ? null.get()
                                                        : -1;
  plan.report = report->write.get();
  plan.dieWithParent = true;
  plan.raise = inv.priority == ChildPriority::Raised;
  plan.parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return sysError("fork/exec " + inv.argv[0], errno);
  if (pid == 0) childExec(plan);

  // Also from this side, so that a kill of the group cannot come before the child's own call.
  ::setpgid(pid, pid);
  report->write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  null.reset();
  if (const int e = readReport(report->read.get()); e != 0) {
    int st = 0;
    waitReaped(pid, &st);
    return sysError("fork/exec " + inv.argv[0], e);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdin_ = std::move(in.write);
  p->stdout_ = std::move(out.read);
  if (err.read) p->errReader_ = std::thread(&Process::readStderr, p.get(), std::move(err.read));
  Process* self = p.get();
  p->killOnCancel_ = scope.onCancel([self] { self->kill(); });
  return p;
}

void Process::readStderr(UniqueFd fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(errMu_);
    errText_.append(buf, static_cast<std::size_t>(n));
    if (errText_.size() > kStderrKeep) errText_.erase(0, errText_.size() - kStderrKeep);
  }
}

Process::~Process() {
  killOnCancel_.reset();
  kill();
  wait();
}

void Process::closeStdin() { stdin_.reset(); }

ExitStatus Process::wait() {
  std::unique_lock lock(mu_);
  if (!reaped_) {
    lock.unlock();
    // Wait for the end without reaping, so that kill() can never hit a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    lock.lock();
    if (!reaped_) {
      int st = 0;
      waitReaped(pid_, &st);
      status_ = fromWaitStatus(st);
      reaped_ = true;
    }
  }
  const ExitStatus status = status_;
  lock.unlock();
  std::call_once(joinOnce_, [this] {
    if (errReader_.joinable()) errReader_.join();
  });
  return status;
}

void Process::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the program left our group
}

std::string Process::stderrText() const {
  std::lock_guard lock(errMu_);
  return errText_;
}

Result<RunOutput> runCollect(const Scope& scope, std::vector<std::string> argv) {
  auto started = Process::start(scope, readingOutput(std::move(argv)));
  if (!started) return started.error();
  Process& proc = **started;

  RunOutput out;
  // A failed read ends the collection like the end of the stream; the status tells the rest.
  (void)readAll(proc.stdoutFd(), out.out);
  out.status = proc.wait();
  out.err = proc.stderrText();
  return out;
}

Invocation readingOutput(std::vector<std::string> argv) {
  Invocation inv;
  inv.argv = std::move(argv);
  inv.stdinMode = StdinMode::Null;
  inv.stdoutMode = StdoutMode::Pipe;
  inv.stderrMode = StderrMode::Capture;
  return inv;
}

Result<void> startDetached(std::vector<std::string> argv) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  auto null = openNull();
  if (!null) return null.error();
  auto report = makePipe();
  if (!report) return report.error();

  ChildPlan plan;
  auto args = cStrings(argv);
  plan.path = args[0];
  plan.argv = args.data();
  plan.envp = environ;
  plan.stdio[0] = null->get();
  plan.stdio[1] = null->get();
  plan.report = report->write.get();
  plan.newSession = true;

  const pid_t middle = ::fork();
  if (middle < 0) return sysError("fork/exec " + argv[0], errno);
  if (middle == 0) {
    // The go-between ends at once; the program is adopted by init and never becomes our zombie.
    const pid_t pid = ::fork();
    if (pid < 0) childFail(plan.report, errno);
    if (pid == 0) childExec(plan);
    ::_exit(0);
  }
  report->write.reset();
  int st = 0;
  waitReaped(middle, &st);
  if (const int e = readReport(report->read.get()); e != 0) {
    return sysError("fork/exec " + argv[0], e);
  }
  return {};
}

}  // namespace belvane
