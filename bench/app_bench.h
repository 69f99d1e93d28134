// What the program's own benchmarks share: the built program, run headless with a fresh data
// folder inside a network namespace of the benchmark's own (en0 with a private address, so the
// media server starts as it would in a church, and port 4457 is free whatever else runs here).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/netns.h"
#include "core/http.h"
#include "core/process.h"
#include "core/scope.h"
#include "platform/platform.h"

namespace belvane::bench {

using namespace std::chrono_literals;

// The program beside this benchmark in the build folder, unless named on the command line.
inline std::string programPath(int argc, char** argv, int index) {
  if (argc > index) return argv[index];
  return (std::filesystem::path(exePath()).parent_path() / "belvane").string();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline bool statusAnswers(Clock::duration limit = 1s) {
  HttpRequest req;
  req.url = "http://127.0.0.1:4457/status.json";
  auto r = httpDo(Scope::background(), req, HttpOptions{limit, 0});
  return r.ok() && r->status == 200;
}

// One run of the program inside `ns` with a data folder of its own.
class ProgramRun {
 public:
  ProgramRun(const testsupport::NetNamespace& ns, const std::string& program) : ns_(ns) {
    char tmpl[] = "/tmp/belvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    Invocation inv;
    inv.argv = {program, "-no-tray", "-data", dir_ + "/data"};
    inv.stdoutMode = StdoutMode::Null;
    inv.stderrMode = StderrMode::Capture;
    started_ = Clock::now();
    auto p = ns.start(scope_, std::move(inv));
    if (p) proc_ = std::move(*p);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (proc_) {
      ::kill(proc_->pid(), SIGTERM);
      std::thread killer([this] {
        if (!scope_.sleepFor(10s)) return;
        scope_.cancel();
      });
      proc_->wait();
      scope_.cancel();
      killer.join();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool started() const { return proc_ != nullptr; }
  std::string log() const { return proc_ ? proc_->stderrText() : ""; }

  // Seconds from the start to the first answer of GET /status.json, polled every millisecond;
  // empty when it never answered within `limit`.
  std::optional<double> untilStatusAnswers(Clock::duration limit = 20s) {
    const auto end = started_ + limit;
    return ns_.run([&]() -> std::optional<double> {
      while (Clock::now() < end) {
        if (statusAnswers(200ms)) {
          return std::chrono::duration<double>(Clock::now() - started_).count();
        }
        std::this_thread::sleep_for(1ms);
      }
      return std::nullopt;
    });
  }

 private:
  const testsupport::NetNamespace& ns_;
  Scope scope_ = Scope::background().child();
  std::string dir_;
  Clock::time_point started_;
  std::unique_ptr<Process> proc_;
};

inline Result<std::unique_ptr<testsupport::NetNamespace>> lanNamespace() {
  auto ns = testsupport::NetNamespace::Create();
  if (!ns) return ns.error();
  if (auto r = (*ns)->addVeth("en0", "en1", "192.168.77.2/24"); !r) return r.error();
  return ns;
}

}  // namespace belvane::bench
