// Small helpers shared by the media server's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/scope.h"
#include "media/livekit.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace belvane::mediatest {

using testsupport::readText;
using testsupport::waitUntil;

inline std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "belvane-media-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

// The processes whose command line is exactly `argv`, found the way an outside observer would.
inline std::vector<pid_t> pidsRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) {
    want += a;
    want += '\0';
  }
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readText(e.path().string() + "/cmdline") == want) out.push_back(std::stoi(name));
  }
  return out;
}

// Runs a supervisor's loop in a thread of its own; stop() cancels and waits a bounded time.
class SupervisorRun {
 public:
  SupervisorRun(MediaServer& server, Store& store) {
    std::packaged_task<void()> task([this, &server, &store] {
      server.Run(scope_, [&store] {
        const Config cfg = store.Get();
        return MediaKeys{cfg.APIKey, cfg.APISecret};
      });
    });
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~SupervisorRun() { stop(); }

  // True once Run has returned after the cancel. A Run that never returns would hang the
  // suite, so that ends the test program at once (its children die with it).
  bool stop() {
    if (!thread_.joinable()) return true;
    scope_.cancel();
    if (done_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      std::cerr << "the supervisor's Run did not return after its scope was cancelled\n";
      std::abort();
    }
    thread_.join();
    return true;
  }
  bool returned() const {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  Scope scope_ = Scope::background().child();
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace belvane::mediatest
