// The one way to run an outside program: an argv vector (never a shell), tied to a scope whose
// cancellation kills it with SIGKILL. The child leads a process group of its own, and a kill takes
// the whole group, so helpers it started go with it. On Linux the child also dies when this
// program dies, and when the thread that started it ends (the kernel ties the parent-death signal
// to that thread): start a child on a thread that outlives it. All our descriptors are
// close-on-exec, so a child holds only its own three streams.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "core/scope.h"

namespace belvane {

enum class StdinMode { Null, Pipe };
enum class StdoutMode { Null, Pipe, Inherit };
enum class StderrMode { Null, Capture, Inherit };
// Raised: a child on the road of live audio (the capture, the media server) starts at a nice
// level below 0 where the process's limits allow one (os::childRaisePriority); else as Normal.
enum class ChildPriority { Normal, Raised };

struct Invocation {
  std::vector<std::string> argv;  // argv[0] is the program's path, used as given (no search)
  StdinMode stdinMode = StdinMode::Null;
  StdoutMode stdoutMode = StdoutMode::Null;
  StderrMode stderrMode = StderrMode::Inherit;
  ChildPriority priority = ChildPriority::Normal;
};

// A child whose output the caller reads: stdin from the null device, stdout a pipe, stderr
// captured.
Invocation readingOutput(std::vector<std::string> argv);

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // exit code when exited
  int signal = 0;       // signal number otherwise
  bool coreDumped = false;
  bool success() const { return exited && code == 0; }
  // A sentence to follow "The audio server stopped: ": "it ended with exit code 1." or "it was
  // stopped by signal SIGKILL (Killed)." (the system's own name for the signal in brackets)
  std::string describe() const;
};

class Process {
 public:
  // Starts the program. A start under an already cancelled scope fails with the scope's error;
  // a program that cannot be run gives e.g. "fork/exec /x/y: no such file or directory".
  static Result<std::unique_ptr<Process>> start(const Scope& scope, Invocation inv);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that is still running.
  ~Process();

  pid_t pid() const { return pid_; }
  // -1 unless the stream is a pipe; the fds stay owned by the Process.
  int stdinFd() const { return stdin_.get(); }
  int stdoutFd() const { return stdout_.get(); }
  void closeStdin();

  // Waits for the end (wakes when the scope's cancellation kills it); reaps; safe to call again,
  // and while another thread calls kill().
  ExitStatus wait();
  // SIGKILL to the child's process group; nothing once the child has been reaped.
  void kill();
  // What the child wrote on stderr (StderrMode::Capture; at most the last kStderrKeep bytes);
  // complete once wait() has returned.
  std::string stderrText() const;
  static constexpr std::size_t kStderrKeep = 1 << 20;

 private:
  Process() = default;
  void readStderr(UniqueFd fd);

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::mutex mu_;  // guards reaped_ and status_: no signal reaches a reaped (maybe reused) pid
  bool reaped_ = false;
  ExitStatus status_;
  mutable std::mutex errMu_;
  std::string errText_;
  std::thread errReader_;
  std::once_flag joinOnce_;
  CancelHook killOnCancel_;
};

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to the end with stdin from the null device, collecting stdout and stderr. Only a failed
// start is an error; a kill by the scope shows in `status` (signal SIGKILL).
Result<RunOutput> runCollect(const Scope& scope, std::vector<std::string> argv);

// Starts a program without waiting for it, in a session of its own with stdin and stdout on the
// null device and stderr shared; it is not killed with this program, and never becomes our child
// (double fork), so nothing is left to reap. Failures to start are returned.
Result<void> startDetached(std::vector<std::string> argv);

// The path of `name` on the search path `searchPath` (null when unset): its entries in order, an
// empty one meaning the current directory. The first entry holding a file of that name that is not
// a directory and that the current user may execute ends the search: its path when the entry is an
// absolute directory, else empty (a relative entry fails the whole search). Empty when none holds
// one. A name with a "/" is checked as it stands.
std::string lookPathIn(const std::string& name, const char* searchPath);
// lookPathIn with the PATH environment variable.
std::string lookPath(const std::string& name);

}  // namespace belvane
