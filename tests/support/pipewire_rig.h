// A real sound server of the test's own: PipeWire with WirePlumber and pipewire-pulse from
// Debian, inside dbus-run-session (WirePlumber needs a session bus, or it ends and nothing gets
// linked), under a private XDG_RUNTIME_DIR. Inputs are added the way a USB desk interface shows
// up: a capture source with a description and an unpositioned AUX channel map, made by
// pw-loopback, whose channel k carries a k x 200 Hz sine written by a player into its other side
// through pacat.
//
//   auto rig = PipeWireRig::Start();               // daemons answering; sets XDG_RUNTIME_DIR
//   ASSERT_TRUE(rig.ok()) << rig.error().message();
//   ASSERT_TRUE((*rig)->addInput("stagebox", "Stage Box 32").ok());
//   ... capture "pulse:stagebox" ...
//   (*rig)->removeInput("stagebox");                // unplugged
//   (*rig)->stopServer(); (*rig)->startServer();    // the server goes and comes back
//
// The rig sets XDG_RUNTIME_DIR in this process while it lives, so that the program's own
// libpulse client and every child started meanwhile find this server. Everything it starts is
// ended by it (its processes lead process groups of their own, killed whole); leftovers() lists
// any process still running with its runtime directory, for tests to assert none remains.
//
// Start it from a thread that outlives it: its processes get SIGKILL when the starting thread
// ends (core/process.h).
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"
#include "support/procs.h"

namespace belvane::testsupport {

class PipeWireRig {
 public:
  static constexpr int kRate = 48000;

  // The daemons started and pipewire-pulse answering.
  static Result<std::unique_ptr<PipeWireRig>> Start() {
    for (const char* tool : {"dbus-run-session", "pipewire", "wireplumber", "pipewire-pulse",
                             "pw-loopback", "pw-cli", "pacat", "pactl"}) {
      if (lookPath(tool).empty()) {
        return Error(std::string(tool) + " is missing: run scripts/setup");
      }
    }
    std::unique_ptr<PipeWireRig> rig(new PipeWireRig());
    char tmpl[] = "/tmp/belvane-pipewire-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    rig->dir_ = tmpl;
    ::chmod(rig->dir_.c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) rig->oldRuntimeDir_ = old;
    ::setenv("XDG_RUNTIME_DIR", rig->dir_.c_str(), 1);
    if (auto r = rig->startServer(); !r) return r.error();
    return rig;
  }

  PipeWireRig(const PipeWireRig&) = delete;
  PipeWireRig& operator=(const PipeWireRig&) = delete;

  ~PipeWireRig() {
    stopServer();
    if (oldRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& runtimeDir() const { return dir_; }

  // pipewire, wireplumber and pipewire-pulse on their own session bus; returns once the pulse
  // protocol answers.
  Result<void> startServer() {
    if (server_) return {};
    Invocation inv;
    // WirePlumber gives up at once when PipeWire does not answer yet, and then nothing is ever
    // linked: it starts once PipeWire's socket is there. dbus-run-session dies with the test
    // (core/process.h), even one that crashes; the daemons then go with it.
    inv.argv = {lookPath("dbus-run-session"), "--", "/bin/sh", "-c",
                "pipewire & "
                "while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.02; done; "
                "wireplumber & pipewire-pulse & "
                "while kill -0 $PPID 2>/dev/null; do sleep 1; done; kill -KILL 0"};
    inv.stdoutMode = StdoutMode::Null;
    inv.stderrMode = quiet() ? StderrMode::Null : StderrMode::Inherit;
    auto p = Process::start(Scope::background(), std::move(inv));
    if (!p) return p.error();
    server_ = std::move(*p);
    // Ready once pipewire-pulse answers and WirePlumber, which links every stream, is there.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (pactl({"info"}).ok() && sessionManagerRuns()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stopServer();
    return Error("the sound server (pipewire-pulse and WirePlumber) was not up within 20 s");
  }

  // Whether WirePlumber is among PipeWire's clients.
  bool sessionManagerRuns() const {
    auto r = runCollect(Scope::background().withTimeout(std::chrono::seconds(10)),
                        {lookPath("pw-cli"), "ls", "Client"});
    return r.ok() && r->status.success() &&
           r->out.find("application.name = \"WirePlumber\"") != std::string::npos;
  }

  // Kills the daemons outright, then the inputs, which lived on the server.
  void stopServer() {
    if (server_) {
      server_->kill();
      server_->wait();
      server_.reset();
    }
    for (auto& [name, input] : inputs_) input->stop();
    inputs_.clear();
  }

  enum class Signal { Tones, None };

  // A capture source `name` with `description` and `channels` channels (AUX0...), channel k
  // carrying k x 200 Hz (Signal::None: nothing plays into it, the sink "<name>-in" is free for
  // a player of the caller's); returns once the server lists it.
  Result<void> addInput(const std::string& name, const std::string& description, int channels = 32,
                        Signal signal = Signal::Tones) {
    removeInput(name);
    auto input = std::make_unique<Input>();
    std::string positions = "[";
    for (int i = 0; i < channels; ++i) positions += " AUX" + std::to_string(i);
    positions += " ]";
    Invocation loop;
    loop.argv = {lookPath("pw-loopback"),
                 "-c",
                 std::to_string(channels),
                 "-m",
                 positions,
                 "--capture-props=media.class=Audio/Sink node.name=" + name + "-in",
                 "--playback-props=media.class=Audio/Source node.name=" + name +
                     " node.description=\"" + spaJsonEscape(description) + "\""};
    loop.stdoutMode = StdoutMode::Null;
    loop.stderrMode = quiet() ? StderrMode::Null : StderrMode::Inherit;
    auto l = Process::start(Scope::background(), std::move(loop));
    if (!l) return l.error();
    input->loopback = std::move(*l);

    // Wait for the loopback's sink before the player connects to it.
    if (auto r = waitListed("sinks", name + "-in"); !r) {
      input->stop();
      return r;
    }
    if (signal == Signal::None) {
      if (auto r = waitListed("sources", name); !r) {
        input->stop();
        return r;
      }
      inputs_[name] = std::move(input);
      return {};
    }
    std::string map;
    for (int i = 0; i < channels; ++i) map += (i ? ",aux" : "aux") + std::to_string(i);
    Invocation player;
    player.argv = {lookPath("pacat"),
                   "--playback",
                   "--raw",
                   "-d",
                   name + "-in",
                   "--channels=" + std::to_string(channels),
                   "--format=float32le",
                   "--rate=" + std::to_string(kRate),
                   "--channel-map=" + map,
                   "--latency-msec=20"};
    player.stdinMode = StdinMode::Pipe;
    player.stdoutMode = StdoutMode::Null;
    player.stderrMode = quiet() ? StderrMode::Null : StderrMode::Inherit;
    auto p = Process::start(Scope::background(), std::move(player));
    if (!p) {
      input->stop();
      return p.error();
    }
    input->pacat = std::move(*p);
    input->startWriting(channels);
    if (auto r = waitListed("sources", name); !r) {
      input->stop();
      return r;
    }
    inputs_[name] = std::move(input);
    return {};
  }

  // Unplugs the input: its source goes from the server.
  void removeInput(const std::string& name) {
    auto it = inputs_.find(name);
    if (it == inputs_.end()) return;
    it->second->stop();
    inputs_.erase(it);
  }

  // `pactl <args>` against this server; the error carries its output.
  Result<std::string> pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), lookPath("pactl"));
    auto out = runCollect(Scope::background().withTimeout(std::chrono::seconds(10)), args);
    if (!out) return out.error();
    if (!out->status.success()) return Error(out->status.describe() + ": " + out->err);
    return out->out;
  }

  // The server's graph as its own tools show it, for a failing test's message.
  std::string describe() const {
    std::string out;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {lookPath("pw-cli"), "ls", "Node"},
             {lookPath("pw-link"), "-l"},
             {lookPath("pactl"), "list", "short", "source-outputs"}}) {
      auto r = runCollect(Scope::background().withTimeout(std::chrono::seconds(10)), argv);
      out += "$ " + argv[0] + " " + argv[1] + "\n";
      if (r.ok()) out += r->out + r->err;
    }
    std::string pids;
    for (pid_t p : leftovers()) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    if (!pids.empty()) {
      auto r = runCollect(
          Scope::background().withTimeout(std::chrono::seconds(10)),
          {lookPath("ps"), "-L", "-o", "pid,tid,cls,rtprio,stat,pcpu,wchan:32,comm", "-p", pids});
      if (r.ok()) out += r->out;
    }
    return out;
  }

  // Processes other than this one still running with this rig's runtime directory.
  std::vector<pid_t> leftovers() const { return processesWith(dir_); }

  // Processes other than this one running with `runtimeDir` as their XDG_RUNTIME_DIR.
  static std::vector<pid_t> processesWith(const std::string& runtimeDir) {
    return pidsWithEnv("XDG_RUNTIME_DIR=" + runtimeDir);
  }

  // The text of a description inside a SPA JSON string: quotes and backslashes escaped.
  static std::string spaJsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

 private:
  // One input: the loopback that makes the source, pacat feeding it and the thread writing the
  // test signal into pacat.
  struct Input {
    std::unique_ptr<Process> loopback;
    std::unique_ptr<Process> pacat;
    std::thread writer;

    // Channel k (from 1) carries k x 200 Hz; every channel repeats after 240 frames (5 ms), so
    // one period is computed once and written over and over, paced by pacat.
    void startWriting(int channels) {
      std::vector<float> period(240 * static_cast<std::size_t>(channels));
      for (int f = 0; f < 240; ++f) {
        for (int k = 1; k <= channels; ++k) {
          period[static_cast<std::size_t>(f * channels + k - 1)] = static_cast<float>(
              0.5 * std::sin(2 * M_PI * 200.0 * k * f / static_cast<double>(kRate)));
        }
      }
      const int fd = pacat->stdinFd();
      writer = std::thread([fd, period = std::move(period)] {
        // A write after pacat has gone fails with EPIPE instead of killing the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const auto* bytes = reinterpret_cast<const char*>(period.data());
        const std::size_t size = period.size() * sizeof(float);
        while (true) {
          std::size_t done = 0;
          while (done < size) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
          }
        }
      });
    }

    void stop() {
      if (pacat) pacat->kill();
      if (writer.joinable()) writer.join();
      if (pacat) pacat->wait();
      pacat.reset();
      if (loopback) {
        loopback->kill();
        loopback->wait();
      }
      loopback.reset();
    }
  };

  PipeWireRig() = default;

  // BELVANE_TEST_PIPEWIRE_LOG=1 lets the daemons' own messages through, when chasing a failure.
  static bool quiet() {
    const char* v = std::getenv("BELVANE_TEST_PIPEWIRE_LOG");
    return v == nullptr || *v == 0;
  }

  // Waits until `pactl list short <kind>` shows `name`.
  Result<void> waitListed(const std::string& kind, const std::string& name) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (auto out = pactl({"list", "short", kind}); out.ok()) {
        std::size_t at = 0;
        while (at < out->size()) {
          std::size_t nl = out->find('\n', at);
          if (nl == std::string::npos) nl = out->size();
          const std::string line = out->substr(at, nl - at);
          const auto tab = line.find('\t');
          if (tab != std::string::npos &&
              line.compare(tab + 1, name.size() + 1, name + "\t") == 0) {
            return {};
          }
          at = nl + 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error("the sound server did not list " + kind + " " + name + " within 10 s");
  }

  std::string dir_;
  std::optional<std::string> oldRuntimeDir_;
  std::unique_ptr<Process> server_;
  std::map<std::string, std::unique_ptr<Input>> inputs_;
};

}  // namespace belvane::testsupport
