// The one way to run an outside program: an argv vector (never a shell), tied to a scope whose
// cancellation kills it with SIGKILL. On Linux the child also dies when this program dies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/scope.h"

namespace belvane {

enum class StdinMode { Null, Pipe };
enum class StdoutMode { Null, Pipe, Inherit };
enum class StderrMode { Null, Capture, Inherit };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path, used as given (no search)
  StdinMode stdinMode = StdinMode::Null;
  StdoutMode stdoutMode = StdoutMode::Null;
  StderrMode stderrMode = StderrMode::Inherit;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // exit code when exited
  int signal = 0;       // signal number otherwise
  bool success() const { return exited && code == 0; }
  // "exit status 1" or "signal: killed"
  std::string describe() const;
};

class Process {
 public:
  // Starts the program. A start under an already cancelled scope fails with the scope's error.
  static Result<std::unique_ptr<Process>> start(const Scope& scope, ProcessSpec spec);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that is still running.
  ~Process();

  pid_t pid() const { return pid_; }
  // -1 unless the stream is a pipe; the fds stay owned by the Process.
  int stdinFd() const { return stdinFd_; }
  int stdoutFd() const { return stdoutFd_; }
  void closeStdin();

  // Waits for the end (wakes when the scope's cancellation kills it); reaps; safe to call again.
  ExitStatus wait();
  void kill();
  // What the child wrote on stderr (StderrMode::Capture); complete once wait() has returned.
  std::string stderrText() const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
  mutable std::mutex errMu_;
  std::string errText_;
  std::thread errReader_;
  CancelHook killOnCancel_;
};

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to the end with stdin from the null device, collecting stdout and stderr.
Result<RunOutput> runCollect(const Scope& scope, std::vector<std::string> argv);

// Starts a program without waiting for it; it is reaped in the background. Failures are returned.
Result<void> startDetached(std::vector<std::string> argv);

// The path of `name` on PATH (absolute directories only, as exec would find it), or empty.
std::string lookPath(const std::string& name);

}  // namespace belvane
